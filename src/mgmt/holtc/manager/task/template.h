// The configuration templates of holtc: a record's payload is a text template (named
// "holtc-inject") into which the holt service's tokens, its endpoint and the client certificates
// are filled in before the record is applied.
//
//   templateRenderer renderer;
//   auto manifest = renderer.RenderConfigTemplate(record.Payload, source);
//
// The data is .Token.KETKEN and .Token.JWT (the service's access and ID tokens), and
// .HOLTClient.Endpoint and .HOLTClient.Certs.{CaPublic,ClientPublic,ClientPrivate} (the Base64
// texts of the PEM texts, as the holt publisher's "certs" reads them). The rendered text holds
// secrets: nothing here logs it.
#pragma once

#include <string>
#include <string_view>

#include "holt-plugin-lib/pkg/credentials/credentials.h"
#include "pkg/errors/errors.h"

namespace zelk::mgmt::holtc::manager::task {

// The name of the template a payload is parsed as; its errors carry it.
inline constexpr char kTemplateName[] = "holtc-inject";

// What the template data is made of: the four operations of holtc's client that supply it.
class TemplateSource {
 public:
  virtual ~TemplateSource() = default;
  virtual Result<std::string> GetKETKEN() = 0;
  virtual Result<std::string> GetJWT() = 0;
  // "<host>:<port>".
  virtual std::string Endpoint() const = 0;
  // The three PEM texts, each in standard Base64.
  virtual ::zelk::holt_plugin_lib::pkg::credentials::CertificateData Certs() const = 0;
};

class TemplateRenderer {
 public:
  virtual ~TemplateRenderer() = default;
  // The payload with every action evaluated. The token calls' errors come back unchanged, and so
  // do the template's parse and execution errors ("template: holtc-inject:<line>: ...").
  virtual Result<std::string> RenderConfigTemplate(std::string_view payload,
                                                   TemplateSource& source) const = 0;
};

// The renderer holtc uses; it keeps nothing between calls.
class templateRenderer final : public TemplateRenderer {
 public:
  Result<std::string> RenderConfigTemplate(std::string_view payload,
                                           TemplateSource& source) const override;
};

}  // namespace zelk::mgmt::holtc::manager::task
