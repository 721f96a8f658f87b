#include "mgmt/holtc/manager/task/template.h"

#include <utility>

#include "pkg/texttemplate/texttemplate.h"
#include "pkg/value/value.h"

namespace zelk::mgmt::holtc::manager::task {

namespace value = ::zelk::pkg::value;

Result<std::string> templateRenderer::RenderConfigTemplate(std::string_view payload,
                                                           TemplateSource& source) const {
  auto ketken = source.GetKETKEN();
  if (!ketken) return Unexpected(ketken.error());
  auto jwt = source.GetJWT();
  if (!jwt) return Unexpected(jwt.error());
  const auto certs = source.Certs();

  value::Record tokens{"config.tokens", {{"KETKEN", std::move(*ketken)}, {"JWT", std::move(*jwt)}}};
  value::Record cert_data{"credentials.CertificateData",
                          {{"CaPublic", certs.CaPublic},
                           {"ClientPublic", certs.ClientPublic},
                           {"ClientPrivate", certs.ClientPrivate}},
                          /*pointer=*/true};
  value::Record auth{
      "config.holtcAuth",
      {{"Endpoint", source.Endpoint()}, {"Certs", value::Value(std::move(cert_data))}}};
  const value::Value data(value::Record{
      "config.configTemplate",
      {{"Token", value::Value(std::move(tokens))}, {"HOLTClient", value::Value(std::move(auth))}}});

  auto parsed = ::zelk::pkg::texttemplate::Parse(kTemplateName, payload);
  if (!parsed) return Unexpected(parsed.error());
  return parsed->Execute(data);
}

}  // namespace zelk::mgmt::holtc::manager::task
