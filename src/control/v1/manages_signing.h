// managesSigning: plugin control's signature checker: a plugin file's detached OpenPGP signature
// against the daemon's keyring files.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::control::v1 {

class managesSigning {
 public:
  virtual ~managesSigning() = default;
  // None when the armored detached `signature` verifies the file at `path` against one of the
  // keyrings; else "<reason>: <error> (binary: <path>, keyring: [<files>])".
  virtual Result<> ValidateSignature(std::string_view path, std::string_view signature) const = 0;
};

}  // namespace zelk::control::v1
