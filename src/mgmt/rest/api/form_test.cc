#include "mgmt/rest/api/form.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/resthttp/resthttp.h"

namespace zelk::mgmt::rest::api {
namespace {

using testing::resthttp::FakeRequest;

constexpr std::string_view kBoundary = "XyZ123";

std::string Body(const std::vector<std::string>& parts, std::string_view eol = "\r\n") {
  std::string b = "preamble to skip";
  b += eol;
  for (const auto& p : parts) {
    b += fmt::format("--{}{}", kBoundary, eol);
    b += p;
    b += eol;
  }
  b += fmt::format("--{}--{}epilogue", kBoundary, eol);
  return b;
}

FakeRequest MultipartRequest(std::string body, size_t chunk) {
  FakeRequest r("POST", "/v3/plugins", std::move(body));
  r.MutableHeaders().Set("Content-Type",
                         fmt::format("multipart/form-data; boundary=\"{}\"", kBoundary));
  r.SetChunk(chunk);
  return r;
}

TEST(MediaTypeTest, ReadsTypesAndParameters) {
  auto mt = ParseMediaType(R"(Multipart/Form-Data; Boundary="a \"b\""; x=y ;)");
  ASSERT_TRUE(mt) << mt.error().Text();
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->Param("boundary"), R"(a "b")");
  EXPECT_EQ(mt->Param("x"), "y");

  auto d = ParseMediaType(R"(form-data; name="plugin_data"; filename="a/b/mock")", true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->Param("filename"), "a/b/mock");

  for (std::string_view bad : {"", "text", "text/", "text/plain; x", "text/plain; x=\"open",
                               "text/plain; a=1; A=2", "text/plain junk"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

// Every piece size a connection may hand over, so boundaries straddle reads anywhere.
TEST(MultipartReaderTest, ReadsPartsWhateverTheReadSizes) {
  const std::string binary("\0\r\n--XyZ12\r\n-\xff", 14);
  const std::string body = Body({
      "Content-Disposition: form-data; name=\"plugin_data\"; filename=\"/tmp/dir/mock\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "X-Folded: one\r\n two\r\n\r\n" +
          binary,
      "Content-Disposition: form-data; name=\"plugin_cert\"\r\n\r\n/etc/cert.pem",
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n",
  });
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    auto r = MultipartRequest(body, chunk);
    auto mr = MultipartReader::FromRequest(r, {.max_part_bytes = 1024});
    ASSERT_TRUE(mr) << mr.error().Text();

    auto p = (*mr)->NextPart();
    ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text());
    EXPECT_EQ((*p)->FormName(), "plugin_data");
    EXPECT_EQ((*p)->FileName(), "mock");
    EXPECT_TRUE((*p)->IsFile());
    EXPECT_EQ((*p)->Headers().Get("content-type"), "application/octet-stream");
    EXPECT_EQ((*p)->Headers().Get("X-Folded"), "one two");
    auto content = (*p)->ReadAll();
    ASSERT_TRUE(content) << content.error().Text();
    EXPECT_EQ(*content, binary);

    p = (*mr)->NextPart();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->FormName(), "plugin_cert");
    EXPECT_FALSE((*p)->IsFile());
    // Not read: skipped by the next NextPart.

    p = (*mr)->NextPart();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->FormName(), "empty");
    EXPECT_EQ((*p)->ReadAll().value_or("x"), "");

    p = (*mr)->NextPart();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, nullptr);
  }
}

TEST(MultipartReaderTest, AcceptsBareLineFeeds) {
  auto r = MultipartRequest(Body({"Content-Disposition: form-data; name=\"a\"\n\nvalue"}, "\n"), 3);
  auto form = ReadMultipartForm(r, {});
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(form->values.Get("a"), "value");
}

TEST(MultipartReaderTest, RefusesAPartPastItsLimitInsteadOfCuttingIt) {
  const std::string file(100, 'x');
  const std::string part =
      "Content-Disposition: form-data; name=\"plugin_data\"; filename=\"p\"\r\n\r\n" + file;
  {
    auto r = MultipartRequest(Body({part}), 9);
    auto form = ReadMultipartForm(r, {.max_part_bytes = 100});
    ASSERT_TRUE(form) << form.error().Text();
    ASSERT_NE(form->File("plugin_data"), nullptr);
    EXPECT_EQ(form->File("plugin_data")->content, file);
  }
  {
    auto r = MultipartRequest(Body({part}), 9);
    auto form = ReadMultipartForm(r, {.max_part_bytes = 99});
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().Is(PartTooLarge()));
  }
  {
    // Values together are bounded apart from files.
    auto r = MultipartRequest(Body({"Content-Disposition: form-data; name=\"a\"\r\n\r\n12345",
                                    "Content-Disposition: form-data; name=\"b\"\r\n\r\n678"}),
                              4);
    auto form = ReadMultipartForm(r, {.max_value_bytes = 7});
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().Is(PartTooLarge()));
  }
}

TEST(MultipartReaderTest, ReportsMalformedBodies) {
  struct Case {
    std::string name, content_type, body;
    std::string want;
  };
  const std::string ct = fmt::format("multipart/form-data; boundary={}", kBoundary);
  const std::vector<Case> cases = {
      {"not multipart", "application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"no content type", "", "", "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"bad media type", "multipart/", "", "mime: expected token after slash"},
      {"no boundary line", ct, "just text\r\n", "multipart: unexpected EOF"},
      {"unterminated part", ct,
       "--XyZ123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without end",
       "multipart: unexpected EOF"},
      {"bad header line", ct, "--XyZ123\r\nno colon here\r\n\r\nx\r\n--XyZ123--",
       "malformed MIME header line: no colon here"},
      {"junk after boundary", ct,
       "--XyZ123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ123junk\r\n",
       "multipart: expecting a new part after the boundary"},
      {"huge header", ct, "--XyZ123\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--XyZ123--",
       "multipart: header line too long"},
  };
  for (const auto& c : cases) {
    FakeRequest r("POST", "/", c.body);
    if (!c.content_type.empty()) r.MutableHeaders().Set("Content-Type", c.content_type);
    auto form = ReadMultipartForm(r, {});
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(form.error().Text(), c.want) << c.name;
  }
}

TEST(MultipartReaderTest, EmptyBodyOfParts) {
  FakeRequest r("POST", "/", "--XyZ123--\r\n");
  r.MutableHeaders().Set("Content-Type", "multipart/form-data; boundary=XyZ123");
  auto form = ReadMultipartForm(r, {});
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_TRUE(form->values.Entries().empty());
  EXPECT_TRUE(form->files.empty());
}

TEST(MultipartReaderTest, PassesTheBodyLimitThrough) {
  auto r =
      MultipartRequest(Body({"Content-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n\r\n" +
                             std::string(5000, 'z')}),
                       512);
  r.SetBodyLimit(1000);
  auto form = ReadMultipartForm(r, {});
  ASSERT_FALSE(form);
  EXPECT_TRUE(form.error().Is(BodyTooLarge()));
}

TEST(URLEncodedBodyTest, ReadsValuesAndRefusesBadOnes) {
  {
    FakeRequest r("POST", "/", "remote_plugin_uri=http%3A%2F%2F127.0.0.1%3A9%2F&x=a+b&x=c");
    auto v = ReadURLEncodedBody(r);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->Get("remote_plugin_uri"), "http://127.0.0.1:9/");
    EXPECT_EQ(v->All("x"), (std::vector<std::string_view>{"a b", "c"}));
  }
  {
    FakeRequest r("POST", "/", "a=%zz");
    auto v = ReadURLEncodedBody(r);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Text().find("%zz"), std::string::npos) << v.error().Text();
  }
  {
    FakeRequest r("POST", "/", std::string(100, 'a'));
    auto v = ReadURLEncodedBody(r, 99);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "http: POST too large");
  }
}

}  // namespace
}  // namespace zelk::mgmt::rest::api
