#include "pkg/netutil/url.h"

#include <gtest/gtest.h>

namespace zelk::pkg::netutil {
namespace {

TEST(NetutilEscape, QueryAndPathEscapingRoundTrip) {
  struct Case {
    std::string_view in, query, path;
  } cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a+b=c&d"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%"
       "3B"},
      {"-_.~", "-_.~", "-_.~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
  }
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*QueryUnescape("%41%62%e2%98%BA"), "Ab\xe2\x98\xba");

  struct Bad {
    std::string_view in, error;
  } bad[] = {
      {"%", "invalid URL escape \"%\""},        {"%a", "invalid URL escape \"%a\""},
      {"%1", "invalid URL escape \"%1\""},      {"123%45%6", "invalid URL escape \"%6\""},
      {"%zzzzz", "invalid URL escape \"%zz\""}, {"a%g1b", "invalid URL escape \"%g1\""},
  };
  for (const auto& c : bad) {
    auto q = QueryUnescape(c.in);
    ASSERT_FALSE(q.has_value()) << c.in;
    EXPECT_EQ(q.error().Text(), c.error);
    auto p = PathUnescape(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Text(), c.error);
  }
}

struct UrlCase {
  std::string_view in;
  std::string_view scheme, opaque, user, password;
  bool has_user, has_password;
  std::string_view host, path, raw_query, fragment;
  std::string_view out;  // String(); empty means the input
};

TEST(NetutilParse, SplitsUrlsIntoTheirParts) {
  UrlCase cases[] = {
      {"http://www.example.com", "http", "", "", "", false, false, "www.example.com", "", "", "",
       ""},
      {"http://www.example.com/", "http", "", "", "", false, false, "www.example.com", "/", "", "",
       ""},
      {"http://www.example.com/file%20one%26two", "http", "", "", "", false, false,
       "www.example.com", "/file one&two", "", "", ""},
      {"http://www.example.com/file%20one&two", "http", "", "", "", false, false, "www.example.com",
       "/file one&two", "", "", ""},
      {"http://www.example.com/a%2Fb", "http", "", "", "", false, false, "www.example.com", "/a/b",
       "", "", ""},
      {"ftp://webmaster@www.example.com/", "ftp", "", "webmaster", "", true, false,
       "www.example.com", "/", "", "", ""},
      {"ftp://john%20doe@www.example.com/", "ftp", "", "john doe", "", true, false,
       "www.example.com", "/", "", "", ""},
      {"http://user:p%40ss@host:8080/x", "http", "", "user", "p@ss", true, true, "host:8080", "/x",
       "", "", ""},
      {"http://user:@host", "http", "", "user", "", true, true, "host", "", "", "", ""},
      {"http://www.example.com/?", "http", "", "", "", false, false, "www.example.com", "/", "", "",
       ""},
      {"http://www.example.com/?foo=bar?", "http", "", "", "", false, false, "www.example.com", "/",
       "foo=bar?", "", ""},
      {"http://www.example.com/?q=agent+docs", "http", "", "", "", false, false, "www.example.com",
       "/", "q=agent+docs", "", ""},
      {"http://www.example.com/?q=agent%20docs#frag%20x", "http", "", "", "", false, false,
       "www.example.com", "/", "q=agent%20docs", "frag x", ""},
      {"http://www.example.com/a?b#c/d?e", "http", "", "", "", false, false, "www.example.com",
       "/a", "b", "c/d?e", ""},
      {"mailto:webmaster@example.com", "mailto", "webmaster@example.com", "", "", false, false, "",
       "", "", "", ""},
      {"/foo?query=http://bad", "", "", "", "", false, false, "", "/foo", "query=http://bad", "",
       ""},
      {"//foo", "", "", "", "", false, false, "foo", "", "", "", ""},
      {"//user@foo/path?a=b", "", "", "user", "", true, false, "foo", "/path", "a=b", "", ""},
      {"///threeslashes", "", "", "", "", false, false, "", "///threeslashes", "", "", ""},
      {"HTTP://www.Example.com/", "http", "", "", "", false, false, "www.Example.com", "/", "", "",
       "http://www.Example.com/"},
      {"http://[fe80::1]/", "http", "", "", "", false, false, "[fe80::1]", "/", "", "", ""},
      {"http://[fe80::1]:8080/", "http", "", "", "", false, false, "[fe80::1]:8080", "/", "", "",
       ""},
      {"http://[fe80::1%25en0]/", "http", "", "", "", false, false, "[fe80::1%en0]", "/", "", "",
       ""},
      {"http://[fe80::1%25%65%6e%301-._~]:8080/", "http", "", "", "", false, false,
       "[fe80::1%en01-._~]:8080", "/", "", "", "http://[fe80::1%25en01-._~]:8080/"},
      {"file:///home/user/x", "file", "", "", "", false, false, "", "/home/user/x", "", "", ""},
      {"unix:/run/x.sock", "unix", "", "", "", false, false, "", "/run/x.sock", "", "", ""},
      {"http+unix:///opt/run/d.sock", "http+unix", "", "", "", false, false, "", "/opt/run/d.sock",
       "", "", ""},
      {"a/b/c", "", "", "", "", false, false, "", "a/b/c", "", "", ""},
      {"*", "", "", "", "", false, false, "", "*", "", "", ""},
      {"", "", "", "", "", false, false, "", "", "", "", ""},
      {"http://host/%7Efoo", "http", "", "", "", false, false, "host", "/~foo", "", "", ""},
      {"http://host/a%2fb%2Fc", "http", "", "", "", false, false, "host", "/a/b/c", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->user.has_value(), c.has_user) << c.in;
    if (u->user) {
      EXPECT_EQ(u->user->username, c.user) << c.in;
      EXPECT_EQ(u->user->password, c.password) << c.in;
      EXPECT_EQ(u->user->has_password, c.has_password) << c.in;
    }
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out) << c.in;
  }
}

TEST(NetutilParse, RefusesInvalidUrlsWithClearErrors) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {":", "parse \":\": missing protocol scheme"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://x\n/", "parse \"http://x\\n/\": net/url: invalid control character in URL"},
      {"http://x y.com/", "parse \"http://x y.com/\": invalid character \" \" in host name"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b@host/", "parse \"http://a b@host/\": net/url: invalid userinfo"},
      {"http://host/%zz", "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"cache_object:foo/bar",
       "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://host/#%zz", "parse \"http://host/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " gave " << u->String();
    EXPECT_EQ(u.error().Text(), c.error) << c.in;
  }
}

// A URL with a password that does not parse names none of it: a password holding an unescaped
// "#", "/" or "?" ends the authority early, so the parser reads part of it as the host or port.
TEST(NetutilParse, AnUnparsableUrlMasksItsWholeUserInformation) {
  struct Case {
    std::string_view in, error, cause;
  } cases[] = {
      {"http://user:TRICKYc/x#y@proxy:3128",
       R"(parse "http://<redacted>": invalid port "<redacted>" after host)",
       R"(invalid port "<redacted>" after host)"},
      {"http://user:TRICKY#c@proxy:3128",
       R"(parse "http://<redacted>": invalid port "<redacted>" after host)",
       R"(invalid port "<redacted>" after host)"},
      {"socks5://u:p?w@127.0.0.1:1080",
       R"(parse "socks5://<redacted>@127.0.0.1:1080": invalid port "<redacted>" after host)",
       R"(invalid port "<redacted>" after host)"},
      {"http://user:pa%zzss@host/",
       R"(parse "http://<redacted>@host/": invalid URL escape "<redacted>")",
       R"(invalid URL escape "<redacted>")"},
      // What is wrong outside the user information stays readable.
      {"http://user:pw@host:port/",
       R"(parse "http://<redacted>@host:port/": invalid port ":port" after host)",
       R"(invalid port ":port" after host)"},
      {"http://u:pw@host/%zz", R"(parse "http://<redacted>@host/%zz": invalid URL escape "%zz")",
       R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in << " gave " << u->String();
    EXPECT_EQ(u.error().Text(), c.error) << c.in;
    ASSERT_NE(u.error().Cause(), nullptr) << c.in;
    EXPECT_EQ(u.error().Cause()->Text(), c.cause) << c.in;
  }
  // A URL that parses keeps its parts.
  auto ok = Parse("http://user:pw@host:80/x");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->user->password, "pw");
}

TEST(NetutilParse, HostnamePortAndRedaction) {
  struct Case {
    std::string_view in, hostname, port;
  } cases[] = {
      {"http://example.com:8080/x", "example.com", "8080"},
      {"http://example.com/x", "example.com", ""},
      {"http://example.com:/x", "example.com", ""},
      {"http://[::1]:80/", "::1", "80"},
      {"http://[::1]/", "::1", ""},
      {"http://user:pw@127.0.0.1:5672", "127.0.0.1", "5672"},
      {"/only/path", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
  auto u = Parse("amqp://guest:secret@localhost:5672/vhost");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "amqp://guest:xxxxx@localhost:5672/vhost");
  EXPECT_EQ(Parse("http://user@h/")->Redacted(), "http://user@h/");
  // Escaped user information is written back escaped.
  EXPECT_EQ(Parse("http://a%3Ab:c%40d@h/")->String(), "http://a%3Ab:c%40d@h/");
}

TEST(NetutilParseRequestURI, AcceptsOnlyAbsoluteUrlsAndPaths) {
  for (std::string_view ok :
       {"http://example.com/plugin", "https://host:8443/a?b=c", "/path", "*", "http://[::1]:80"}) {
    EXPECT_TRUE(IsRequestURI(ok)) << ok;
  }
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"", "parse \"\": empty url"},
      {"plugin-file", "parse \"plugin-file\": invalid URI for request"},
      {"http-collector", "parse \"http-collector\": invalid URI for request"},
      {"./a", "parse \"./a\": invalid URI for request"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Text(), c.error);
  }
  // Without fragment splitting, "#" is part of the path.
  auto u = ParseRequestURI("http://h/a#b");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->path, "/a#b");
  EXPECT_EQ(u->fragment, "");
}

TEST(NetutilIsURL, ChecksGeneralUrlSyntax) {
  for (std::string_view ok :
       {"http://example.com", "https://example.com:8443/path?q=1#f", "http://localhost:8181/",
        "http://127.0.0.1/plugin", "http://[::1]:8080/x", "example.com/plugin",
        "http://user:pw@host.example.org/a", "http://my_host-1.example/x", "ftp://files.example",
        "http://example.com.", "example.com:8080/x", "[::1]:8080/x"}) {
    EXPECT_TRUE(IsURL(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "http://", "http:///path", "http://exa mple.com", "http://example.com:0/",
        "http://example.com:65536/", "http://example.com:/", "http://-bad.example/",
        "http://bad..example/", "http://1.2.3/", "http://999.1.1.1/", "http://[zz::1]/",
        ".example.com", "/usr/lib/plugin", "./plugin", "http://example.com/a b",
        "mailto:someone@example.com", "http://host/%zz", "example.com:http/x"}) {
    EXPECT_FALSE(IsURL(bad)) << bad;
  }
  EXPECT_FALSE(IsURL("http://example.com/" + std::string(2100, 'a')));
}

}  // namespace
}  // namespace zelk::pkg::netutil
