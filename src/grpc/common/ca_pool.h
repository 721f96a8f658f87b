// The client CA pool of a plugin's TLS server (plugin library v2): the certificates of a list of
// files and folders separated by ":", folders walked recursively in name order. A file without any
// certificate is passed over with a warning; an empty list gives an empty pool, against which no
// client certificate verifies.
//
//   auto pool = LoadCACertPool("/etc/zelk/ca.crt:/etc/zelk/cas");
//   if (!pool) return Fail("can't read client CA Cert(s)");
//   std::string roots = pool->empty() ? NoTrustRoots() : *pool;   // never the system's roots
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::grpc::common {

// The PEM text of every certificate found, in the order the files were read. Errors: "path
// doesn't point to any file or directory (<entry>): <cause>" (an entry that does not exist, the
// empty entry of a trailing ":" too) and "can't read client CA Root certificate: <cause>". Every
// file without a certificate logs the warning "given file is not a certificate" with its "path".
Result<std::string> LoadCACertPool(std::string_view path_list);

// A root that no certificate chains to: a self-signed CA whose key was thrown away when it was
// made. For a server that must require client certificates while trusting no CA, since the RPC
// framework falls back to the system's roots when it is given none.
const std::string& NoTrustRoots();

}  // namespace zelk::grpc::common
