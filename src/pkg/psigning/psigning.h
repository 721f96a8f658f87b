// Checks that a plugin file carries a detached OpenPGP signature made with a key of one of the
// daemon's keyrings. The callers decide what a failure means (refuse the plugin, or load it marked
// unsigned).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::pkg::psigning {

// Holds only an ordered list of keyring files; several checks may run at once on one manager.
// A keyring file holds OpenPGP public keys, armored or as plain packets (an armored secret-key
// block is accepted too).
class SigningManager {
 public:
  explicit SigningManager(std::vector<std::string> keyring_files, log::Entry logger = log::Entry());

  // Verifies `signature` (an ASCII-armored detached signature) over the bytes of the file at
  // `path`, trying the keyrings in order. A missing or unreadable keyring ends the check at once;
  // a keyring whose keys do not verify passes the check on to the next one.
  Result<void> ValidateSignature(std::string_view path, std::string_view signature) const;
  Result<void> ValidateSignature(std::string_view path,
                                 std::span<const std::uint8_t> signature) const;

  const std::vector<std::string>& keyringFiles() const { return keyringFiles_; }

 private:
  Result<void> validateSignature(std::string_view path, std::string_view signature) const;

  std::vector<std::string> keyringFiles_;
  log::Entry log_;
};

}  // namespace zelk::pkg::psigning
