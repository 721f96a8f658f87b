// The holt library's readers of what the starting process and the service hand a component: the
// PEM checks of a client certificate and key (CreateTLSCertificateFromPem) and the component and
// instance identifiers read from JSON and YAML. The input is a certificate text, then optionally a
// NUL byte and a key text; the whole input is also read as each identifier form.
//
// Promises checked: an accepted certificate comes back as PEM that is accepted again, with the
// same key, as the same certificate; an identifier read from either form is one
// NewComponentID/NewInstanceID accepts, writes JSON and YAML that read back as itself, and every
// component id is also a valid instance id; a failed read leaves the identifier as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "holt-plugin-lib/pkg/credentials/credentials.h"
#include "holt-plugin-lib/pkg/id/id.h"
#include "testing/fuzz/fuzz_support.h"

namespace credentials = zelk::holt_plugin_lib::pkg::credentials;
namespace id = zelk::holt_plugin_lib::pkg::id;

namespace {

void CheckCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = credentials::CreateTLSCertificateFromPem(cert_pem, key_pem);
  if (!cert) {
    ZELK_FUZZ_CHECK(!cert.error().Text().empty(), "a refused certificate says why");
    return;
  }
  ZELK_FUZZ_CHECK(!cert->certificate_der.empty() && cert->leaf != nullptr &&
                      cert->private_key_pem != nullptr && !cert->private_key_pem->empty(),
                  "an accepted certificate holds its DER, leaf and key");
  // The key goes on to the RPC framework re-encoded; the certificate reads again as itself.
  ZELK_FUZZ_CHECK(cert->private_key_pem->find("-----BEGIN ") != std::string::npos,
                  "the key is handed on as PEM");
  auto again = credentials::CreateTLSCertificateFromPem(cert->certificate_pem, key_pem);
  ZELK_FUZZ_CHECK(again.has_value(), "the re-encoded certificate is accepted again");
  ZELK_FUZZ_CHECK(again->certificate_der == cert->certificate_der,
                  "the re-encoded certificate is the same certificate");
}

template <typename ID, typename New>
void CheckID(std::string_view text, New make, std::string_view start_text) {
  auto start = make(start_text);
  ZELK_FUZZ_CHECK(start.has_value(), "the starting identifier is valid");
  for (bool json : {true, false}) {
    ID v = *start;
    auto read = json ? v.UnmarshalJSON(text) : v.UnmarshalYAML(text);
    if (!read) {
      ZELK_FUZZ_CHECK(v == *start, "a failed read leaves the identifier as it was");
      continue;
    }
    auto made = make(v.String());
    ZELK_FUZZ_CHECK(made.has_value() && *made == v, "a read identifier matches its pattern");
    ID back_json;
    ZELK_FUZZ_CHECK(back_json.UnmarshalJSON(v.MarshalJSON().dump()).has_value() && back_json == v,
                    "the JSON form reads back as itself");
    ID back_yaml;
    ZELK_FUZZ_CHECK(back_yaml.UnmarshalYAML(v.MarshalYAML()).has_value() && back_yaml == v,
                    "the YAML form reads back as itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  CheckCertificate(text.substr(0, nul),
                   nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));

  CheckID<id::ComponentID>(text, id::NewComponentID, "start.component");
  CheckID<id::InstanceID>(text, id::NewInstanceID, "start-instance");
  if (auto component = id::NewComponentID(text)) {
    ZELK_FUZZ_CHECK(id::NewInstanceID(text).has_value(),
                    "every component id is a valid instance id");
  }
  return 0;
}
