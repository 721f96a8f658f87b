/*
 * Checks how the roots follow the environment and how deadlines behave at their extremes. EnvVar
 * changes the process's real environment for one scope and then puts back what was there, so the
 * cases do not affect each other.
 */
#include "pkg/hoststat/hoststat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace zelk::pkg::hoststat {
namespace {

using namespace std::chrono_literals;

// Sets (or, for std::nullopt, removes) an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Roots, FromTheEnvironmentWithTheHostsFoldersAsDefaults) {
  {
    EnvVar p("HOST_PROC", std::nullopt), s("HOST_SYS", std::nullopt), e("HOST_ETC", std::nullopt),
        d("HOST_DEV", std::nullopt);
    Roots r = Roots::FromEnvironment();
    EXPECT_EQ(r.proc, "/proc");
    EXPECT_EQ(r.sys, "/sys");
    EXPECT_EQ(r.etc, "/etc");
    EXPECT_EQ(r.dev, "/dev");
  }
  {
    // A trailing "/" goes; an empty variable counts as unset.
    EnvVar p("HOST_PROC", "/host/proc/"), s("HOST_SYS", "/host/sys"), e("HOST_ETC", ""),
        d("HOST_DEV", "/host/dev//");
    Roots r = Roots::FromEnvironment();
    EXPECT_EQ(r.proc, "/host/proc");
    EXPECT_EQ(r.sys, "/host/sys");
    EXPECT_EQ(r.etc, "/etc");
    EXPECT_EQ(r.dev, "/host/dev");
  }
}

TEST(DeadlineAfter, SaturatesAndPassesAtOnceForNoTime) {
  // DeadlineAfter reads the clock between this reading and a later Clock::now(), so before + 10s
  // and now + 10s bracket its result without any tolerance.
  const auto before = Clock::now();
  const Deadline zero = DeadlineAfter(0s);
  EXPECT_LE(zero, Clock::now());
  const Deadline negative = DeadlineAfter(-5s);
  EXPECT_LE(negative, Clock::now());
  EXPECT_EQ(DeadlineAfter(std::chrono::nanoseconds::max()), kNoDeadline);
  const Deadline d = DeadlineAfter(10s);
  EXPECT_GE(d, before + 10s);
  EXPECT_LE(d, Clock::now() + 10s);
}

}  // namespace
}  // namespace zelk::pkg::hoststat
