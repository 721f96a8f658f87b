// The roots a kandrel configuration trusts: the same pool the kandrel-syslog publisher uses, the
// system trust store (SSL_CERT_FILE when set, else OpenSSL's default file), read anew for each
// configuration.
//
//   auto pem = kandrel::RootCA();  // PEM text for the forwarder's RootCAs
//   if (!pem) return pem.error();  // "Could not decode hardcoded certs. Something is very wrong."
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace zelk::plugins::collectorlogs::kandrel {

// PEM text of the pool; an error when not a single certificate can be read from it.
Result<std::string> RootCA();

}  // namespace zelk::plugins::collectorlogs::kandrel
