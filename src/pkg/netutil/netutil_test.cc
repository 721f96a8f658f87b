/*
 * Checks splitting and joining of addresses against tables of literal texts. Accepted inputs are
 * split, compared part by part and, with a few exceptions, joined again to give the same text.
 * Refused inputs must give the exact error message, so a change of wording or of the order of
 * checks in SplitHostPort shows up here.
 */
#include "pkg/netutil/netutil.h"

#include <gtest/gtest.h>

namespace zelk::pkg::netutil {
namespace {

// Empty parts count as valid: ":80" has no host, "host:" no port and "[]:" neither. The port may
// be any text, such as "http" or "/path".
TEST(NetutilSplitHostPort, SplitsAndJoinsBack) {
  struct Case {
    std::string_view in, host, port;
  } cases[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"127.0.0.1:8181", "127.0.0.1", "8181"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"[localhost%lo0]:0", "localhost%lo0", "0"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:", "", ""},
      {"[::1]:", "::1", ""},
      {"unix:/path", "unix", "/path"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    // Leaves the test on failure, since the lines below read the value.
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    // Brackets come back only for a host with a colon, so "[localhost%lo0]:0" would join as
    // "localhost%lo0:0" and "[]:" as ":".
    if (c.in != "[localhost%lo0]:0" && c.in != "[]:" && c.in != "unix:/path") {
      EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
    }
  }
}

// Several inputs break more than one rule, and the table fixes which is reported.
// "[foo]:[bar]:baz" fails on its colons before the second bracket pair is looked at, while
// "[foo]:[bar]" has its last colon in the right place and so gets as far as the bracket search.
TEST(NetutilSplitHostPort, RefusesMalformedAddresses) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"example.org", "address example.org: missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[fe80::1%lo0]", "address [fe80::1%lo0]: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"fe80::1%lo0:80", "address fe80::1%lo0:80: too many colons in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[foo:bar]", "address [foo:bar]: missing port in address"},
      {"[foo:bar]baz", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "address [foo]bar:baz: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[foo]:[bar]:baz", "address [foo]:[bar]:baz: too many colons in address"},
      {"[[foo]]:baz", "address [[foo]]:baz: missing port in address"},
      {"[foo]:[bar]", "address [foo]:[bar]: unexpected '[' in address"},
      {"foo[bar]:baz", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo]:]bar", "address [foo]:]bar: unexpected ']' in address"},
      {"", "missing port in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value()) << c.in;
    EXPECT_EQ(hp.error().Text(), c.error) << c.in;
  }
}

TEST(NetutilJoinHostPort, BracketsIPv6Hosts) {
  EXPECT_EQ(JoinHostPort("localhost", "80"), "localhost:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  // The zone stays inside the brackets with the address.
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "0"), "[fe80::1%lo0]:0");
  // The colon is written even when both parts are empty.
  EXPECT_EQ(JoinHostPort("", ""), ":");
}

}  // namespace
}  // namespace zelk::pkg::netutil
