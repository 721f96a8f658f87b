// An Apache httpd of the test program's own (Debian's /usr/sbin/apache2) in a fresh folder: one
// loopback port of its own, mod_status at /server-status (the machine-readable page at
// `StatusURL()`), the event MPM with a few workers, logs in the folder.
//
//   auto web = apache2::Apache2::Start();
//   if (!web) GTEST_SKIP() << web.error().Text();        // apache2 is not installed
//   (*web)->StatusURL();    // "http://127.0.0.1:<port>/server-status?auto"
//   (*web)->Stop();
//
// apache2 runs in the foreground under `setpriv --pdeathsig TERM`, so a test program that dies
// without its destructors still takes it along; start it from the test's main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::apache2 {

class Apache2 {
 public:
  static Result<std::unique_ptr<Apache2>> Start();
  ~Apache2();

  std::string StatusURL() const;
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Ends apache2 (its children too) and waits until its port is closed.
  Result<void> Stop();

 private:
  Apache2() = default;

  support::TempDir dir_;
  int port_ = 0;
  std::optional<process::Process> process_;
};

}  // namespace zelk::testing::apache2
