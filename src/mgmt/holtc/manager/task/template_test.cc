#include "mgmt/holtc/manager/task/template.h"

#include <string>

#include <gtest/gtest.h>

namespace zelk::mgmt::holtc::manager::task {
namespace {

class FixedSource final : public TemplateSource {
 public:
  Result<std::string> GetKETKEN() override {
    if (ketken_error) return Fail(*ketken_error);
    return std::string("ket-token");
  }
  Result<std::string> GetJWT() override {
    if (jwt_error) return Fail(*jwt_error);
    return std::string("id-token");
  }
  std::string Endpoint() const override { return "127.0.0.1:5001"; }
  ::zelk::holt_plugin_lib::pkg::credentials::CertificateData Certs() const override {
    return {"Y2E=", "Y2VydA==", "a2V5"};
  }

  std::optional<std::string> ketken_error, jwt_error;
};

TEST(RenderConfigTemplateTest, FillsTokensEndpointAndCertificates) {
  FixedSource source;
  const struct {
    std::string payload, want;
  } cases[] = {
      {"", ""},
      {"plain text, no actions", "plain text, no actions"},
      {"k: {{.Token.KETKEN}} j: {{ .Token.JWT }}", "k: ket-token j: id-token"},
      {R"({"endpoint":"{{.HOLTClient.Endpoint}}","certs":{"CaPublic":"{{.HOLTClient.Certs.CaPublic}}",)"
       R"("ClientPublic":"{{.HOLTClient.Certs.ClientPublic}}",)"
       R"("ClientPrivate":"{{.HOLTClient.Certs.ClientPrivate}}"}})",
       R"({"endpoint":"127.0.0.1:5001","certs":{"CaPublic":"Y2E=","ClientPublic":"Y2VydA==",)"
       R"("ClientPrivate":"a2V5"}})"},
      {"a\n  {{- .Token.JWT -}}\n  b{{/* gone */}}", "aid-tokenb"},
  };
  templateRenderer r;
  for (const auto& c : cases) {
    auto got = r.RenderConfigTemplate(c.payload, source);
    ASSERT_TRUE(got.has_value()) << c.payload << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.payload;
  }
}

TEST(RenderConfigTemplateTest, ErrorsComeBackUnchanged) {
  templateRenderer r;
  FixedSource source;
  auto missing = r.RenderConfigTemplate("version: 2\nname: {{.Token.X}}", source);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "template: holtc-inject:2:8: executing \"holtc-inject\" at <.Token.X>: can't evaluate "
            "field X in type config.tokens");
  auto unclosed = r.RenderConfigTemplate("a\n{{ .Token.JWT", source);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().Text(), "template: holtc-inject:2: unclosed action");

  source.ketken_error = "access token refused";
  auto ketken = r.RenderConfigTemplate("x", source);
  ASSERT_FALSE(ketken.has_value());
  EXPECT_EQ(ketken.error().Text(), "access token refused");
  source.ketken_error.reset();
  source.jwt_error = "gRPC client not connected";
  auto jwt = r.RenderConfigTemplate("x", source);
  ASSERT_FALSE(jwt.has_value());
  EXPECT_EQ(jwt.error().Text(), "gRPC client not connected");
}

}  // namespace
}  // namespace zelk::mgmt::holtc::manager::task
