#include "pkg/texttemplate/texttemplate.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::pkg::texttemplate {
namespace {

using value::Field;
using value::Map;
using value::Record;
using value::Value;

// The data a configuration record is rendered with: tokens, the endpoint and the certificates.
Value Data() {
  Record tokens{"config.tokens", {{"KETKEN", "tok-1"}, {"JWT", "jwt-1"}}};
  Record certs{"credentials.CertificateData",
               {{"CaPublic", "Q0E="}, {"ClientPublic", "Q0w="}, {"ClientPrivate", "S0VZ"}},
               /*pointer=*/true};
  Record auth{"config.holtcAuth", {{"Endpoint", "127.0.0.1:5001"}, {"Certs", Value(certs)}}};
  Record extra{"config.extra",
               {{"N", 3},
                {"F", 1e6},
                {"B", true},
                {"L", Value(value::List{"a", 2})},
                {"M", Value(Map{{"b", 2}, {"a", "x"}})},
                {"Nil", Value()}}};
  return Value(
      Record{"config.configTemplate",
             {{"Token", Value(tokens)}, {"HOLTClient", Value(auth)}, {"X", Value(extra)}}});
}

std::string Render(std::string_view text) {
  auto t = Parse("holtc-inject", text);
  if (!t) return "parse error: " + t.error().Text();
  auto out = t->Execute(Data());
  if (!out) return "exec error: " + out.error().Text();
  return *out;
}

TEST(TextTemplateTest, RendersLiteralsFieldsTrimsAndComments) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, no actions: { } }} {", "plain text, no actions: { } }} {"},
      {"token: {{.Token.KETKEN}}", "token: tok-1"},
      {"token: {{ .Token.JWT }}!", "token: jwt-1!"},
      {"{{.HOLTClient.Endpoint}}|{{.HOLTClient.Certs.CaPublic}}|{{.HOLTClient.Certs.ClientPublic}}|"
       "{{.HOLTClient.Certs.ClientPrivate}}",
       "127.0.0.1:5001|Q0E=|Q0w=|S0VZ"},
      // Values print as %v; a pointer to a record prints as the record.
      {"{{.X.N}} {{.X.F}} {{.X.B}} {{.X.L}} {{.X.M}}", "3 1e+06 true [a 2] map[a:x b:2]"},
      {"{{.HOLTClient.Certs}}", "{Q0E= Q0w= S0VZ}"},
      {"{{.Token}}", "{tok-1 jwt-1}"},
      // Map keys are fields; a missing key, and anything below it or below a nil, prints
      // "<no value>".
      {"{{.X.M.a}} {{.X.M.zz}} {{.X.M.zz.deeper}} {{.X.Nil}} {{.X.Nil.Below}}",
       "x <no value> <no value> <no value> <no value>"},
      // Actions may span lines.
      {"a{{\n  .Token.KETKEN\n}}b", "atok-1b"},
      // Trim markers take all white space on their side, and only with a blank beside the "-".
      {"a  \n\t{{- .Token.KETKEN -}}  \n b", "atok-1b"},
      {"a  {{- .Token.KETKEN}}  b", "atok-1  b"},
      {"a  {{.Token.KETKEN -}}  b", "a  tok-1b"},
      {"x:\n  {{- \"\" | len}}",
       "parse error: template: holtc-inject:2: unsupported action "
       "{{\"\" | len}}: only field references such as .A.B are "
       "evaluated"},
      // Comments print nothing, may span lines and trim like actions.
      {"a{{/* c */}}b", "ab"},
      {"a {{- /* a\n comment */ -}} b", "ab"},
      {"a {{/* }} inside */}} b", "a  b"},
      {"{{/**/}}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }
}

TEST(TextTemplateTest, ErrorsNameTheTemplateAndTheLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\nb {{ .Token.KETKEN", "parse error: template: holtc-inject:2: unclosed action"},
      {"{{ .A }",
       "parse error: template: holtc-inject:1: unrecognized character in action: "
       "U+007D '}'"},
      {"\n\n{{ .A % }}",
       "parse error: template: holtc-inject:3: unrecognized character in "
       "action: U+0025 '%'"},
      {"{{ \x01 }}",
       "parse error: template: holtc-inject:1: unrecognized character in action: "
       "U+0001"},
      {"{{}}", "parse error: template: holtc-inject:1: missing value for command"},
      {"x\n{{-  -}}", "parse error: template: holtc-inject:2: missing value for command"},
      {"{{/* never closed }}", "parse error: template: holtc-inject:1: unclosed comment"},
      {"{{/* c */ }}",
       "parse error: template: holtc-inject:1: comment ends before closing delimiter"},
      {"{{ /* c */ }}",
       "parse error: template: holtc-inject:1: unrecognized character in "
       "action: U+002F '/'"},
      {"{{ \"abc }}", "parse error: template: holtc-inject:1: unterminated quoted string"},
      {"{{ lower .A }}",
       "parse error: template: holtc-inject:1: unsupported action {{lower .A}}: "
       "only field references such as .A.B are evaluated"},
      {"{{ printf }}", "parse error: template: holtc-inject:1: function \"printf\" not defined"},
      {"{{ if }}",
       "parse error: template: holtc-inject:1: unsupported action {{if}}: only field "
       "references such as .A.B are evaluated"},
      {"{{ .A. }}",
       "parse error: template: holtc-inject:1: unsupported action {{.A.}}: only "
       "field references such as .A.B are evaluated"},
      {"{{ .1 }}",
       "parse error: template: holtc-inject:1: unsupported action {{.1}}: only field "
       "references such as .A.B are evaluated"},
      // Execution: the line and column of the operand, the operand, and the type that lacks it.
      {"{{.Token.X}}",
       "exec error: template: holtc-inject:1:2: executing \"holtc-inject\" at <.Token.X>: can't "
       "evaluate field X in type config.tokens"},
      {"line one\n  x {{ .HOLTClient.Certs.Nope }}",
       "exec error: template: holtc-inject:2:7: executing \"holtc-inject\" at "
       "<.HOLTClient.Certs.Nope>: can't evaluate field Nope in type "
       "*credentials.CertificateData"},
      {"{{.Token.KETKEN.Len}}",
       "exec error: template: holtc-inject:1:2: executing \"holtc-inject\" at "
       "<.Token.KETKEN.Len>: can't evaluate field Len in type string"},
      {"{{.X.L.a}}",
       "exec error: template: holtc-inject:1:2: executing \"holtc-inject\" at "
       "<.X.L.a>: can't evaluate field a in type list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text), c.want) << c.text;
  }
}

TEST(TextTemplateTest, DotIsTheDataAndOneTemplateRendersManyData) {
  auto t = Parse("t", "[{{.}}] {{ .K }}");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->name(), "t");
  EXPECT_EQ(t->Execute(Value("s")).error().Text(),
            "template: t:1:11: executing \"t\" at <.K>: can't evaluate field K in type string");
  EXPECT_EQ(*t->Execute(Value(Map{{"K", 1}})), "[map[K:1]] 1");
  EXPECT_EQ(*t->Execute(Value()), "[<no value>] <no value>");
}

}  // namespace
}  // namespace zelk::pkg::texttemplate
