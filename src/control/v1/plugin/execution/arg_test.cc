/*
 * Pins the exact JSON text of a launch argument, key order included, and checks that the setters
 * work on copies. Comparing whole strings means that a renamed, moved or dropped key fails here.
 */
#include "control/v1/plugin/execution/arg.h"

#include <gtest/gtest.h>

namespace zelk::control::v1::plugin::execution {
namespace {

TEST(ArgTest, WritesEveryKeyInOrder) {
  Arg info{.LogLevel = 4, .PingTimeoutDuration = std::chrono::seconds(6)};
  EXPECT_EQ(info.ToJSON(),
            R"({"LogLevel":4,"PingTimeoutDuration":6000000000,"NoDaemon":false,"Pprof":false,)"
            R"("CertPath":"","KeyPath":"","RootCertPaths":"","TLSEnabled":false})");
  // A default argument still writes its keys with zero values; nothing is left out for being
  // empty.
  EXPECT_EQ(Arg{}.ToJSON(),
            R"({"LogLevel":0,"PingTimeoutDuration":0,"NoDaemon":false,"Pprof":false,)"
            R"("CertPath":"","KeyPath":"","RootCertPaths":"","TLSEnabled":false})");
}

TEST(ArgTest, SettersReturnChangedCopies) {
  const Arg base{.LogLevel = 5, .PingTimeoutDuration = std::chrono::seconds(6), .Pprof = true};
  // The path holds quotes, so the expected text also shows that they are escaped as \" in the
  // JSON.
  const Arg tls = base.SetCertPath("/etc/zelk/p \"1\".crt")
                      .SetKeyPath("/etc/zelk/p1.key")
                      .SetCACertPaths("/ca/a.crt:/ca/b")
                      .SetTLSEnabled(true);
  EXPECT_EQ(tls.ToJSON(),
            R"({"LogLevel":5,"PingTimeoutDuration":6000000000,"NoDaemon":false,"Pprof":true,)"
            R"("CertPath":"/etc/zelk/p \"1\".crt","KeyPath":"/etc/zelk/p1.key",)"
            R"("RootCertPaths":"/ca/a.crt:/ca/b","TLSEnabled":true})");
  // The argument itself is a value: the original is unchanged.
  EXPECT_EQ(base.CertPath, "");
  EXPECT_FALSE(base.TLSEnabled);
  // Switching TLS on and off again must give the text of the untouched base.
  EXPECT_EQ(base.SetTLSEnabled(true).SetTLSEnabled(false).ToJSON(), base.ToJSON());
}

}  // namespace
}  // namespace zelk::control::v1::plugin::execution
