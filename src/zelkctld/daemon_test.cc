#include "zelkctld/daemon.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::zelkctld {
namespace {

using Strings = std::vector<std::string>;

void Touch(const std::string& path) { std::ofstream(path) << "k"; }

TEST(KeyringTest, FilesAndFoldersAreGatheredInOrder) {
  testing::support::TempDir dir;
  auto logger = std::make_shared<pkg::log::Logger>();
  auto lines = pkg::log::CaptureForTest(logger);
  pkg::log::Entry lg(logger);
  const std::string d = dir.path();
  std::filesystem::create_directory(d + "/rings");
  std::filesystem::create_directory(d + "/rings/sub.gpg");
  Touch(d + "/rings/b.pub");
  Touch(d + "/rings/a.gpg");
  Touch(d + "/rings/c.pubring");
  Touch(d + "/rings/d.txt");
  Touch(d + "/rings/e.GPG");
  Touch(d + "/single.gpg");
  std::filesystem::create_directory(d + "/other");
  std::filesystem::create_directory(d + "/other/x");
  Touch(d + "/other/y.asc");

  auto got = gatherKeyrings(d + "/single.gpg:" + d + "/rings:" + d + "/other", lg);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Strings{d + "/single.gpg", d + "/rings/a.gpg", d + "/rings/b.pub",
                           d + "/rings/c.pubring"}));
  EXPECT_TRUE(lines->Contains("adding keyring file " + d + "/single.gpg"));
  EXPECT_EQ(lines->WithMessage("adding keyring file").size(), 3u);
  EXPECT_TRUE(lines->Contains("Adding keyrings from: " + d + "/rings"));

  struct Case {
    std::string paths;
    std::string message;
  };
  std::filesystem::create_directory(d + "/empty");
  const std::vector<Case> failures = {
      {"", "need keyring file when trust is on (--keyring-file or -k)"},
      {d + "/missing.gpg", "bad keyring file"},
      {d + "/empty", "given keyring path [" + d + "/empty] is an empty directory!"},
  };
  for (const Case& c : failures) {
    auto r = gatherKeyrings(c.paths, lg);
    ASSERT_FALSE(r) << c.paths;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto missing = gatherKeyrings(d + "/missing.gpg", lg);
  EXPECT_EQ(missing.error().path, d + "/missing.gpg");
  EXPECT_EQ(missing.error().error, "stat " + d + "/missing.gpg: no such file or directory");
}

// A prompt on a pseudo-terminal: the answer is read without echo and echo is back afterwards.
TEST(PasswordTest, ReadsOneLineWithoutEchoAndRefusesAnEmptyAnswer) {
  struct Case {
    std::string typed;
    std::string want;  // the answer, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"s3cret\n", "s3cret", true},
      {"\n", "empty password", false},
  };
  for (const Case& c : cases) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::optional<Result<std::string>> answer;
    std::thread prompt([&] { answer = ReadPassword(slave, out[1]); });
    // Type only once echo is off, as a person at the prompt would.
    EXPECT_TRUE(testing::support::Eventually([&] {
      struct termios now {};
      return ::tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) == 0;
    }));
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    prompt.join();
    ASSERT_TRUE(answer);
    auto got = *answer;
    ASSERT_EQ(got.has_value(), c.ok) << c.typed;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo stays off";
    char nl = 0;
    ASSERT_EQ(::read(out[0], &nl, 1), 1);
    EXPECT_EQ(nl, '\n');
    // Nothing typed came back as echo.
    char buf[64];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    ssize_t echoed = ::read(master, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, echoed > 0 ? static_cast<size_t>(echoed) : 0u).find("s3cret"),
              std::string::npos);
    ::close(master);
    ::close(slave);
    ::close(out[0]);
    ::close(out[1]);
  }
  // Standard input that is no terminal fails.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int sink[2];
  ASSERT_EQ(::pipe(sink), 0);
  EXPECT_FALSE(ReadPassword(p[0], sink[1]));
  for (int fd : {p[0], p[1], sink[0], sink[1]}) ::close(fd);
}

// A child of this process, of the same program, that waits until it is killed.
pid_t SameProgram() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    while (true) ::pause();
  }
  return pid;
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(PIDFileTest, OnlyAFileNamingAnotherRunningDaemonHasAnOwner) {
  testing::support::TempDir dir;
  const std::string file = dir.path() + "/z.pid";
  EXPECT_EQ(PIDFilePid(file), 0);
  EXPECT_EQ(PIDFileOwner(file), 0);
  for (const char* text : {"", "\n", "abc\n", "-5\n", "12 34\n", "0\n", "99999999999\n"}) {
    std::ofstream(file) << text;
    EXPECT_EQ(PIDFilePid(file), 0) << text;
    EXPECT_EQ(PIDFileOwner(file), 0) << text;
  }
  std::ofstream(file) << "123\n";
  EXPECT_EQ(PIDFilePid(file), 123);
  std::ofstream(file) << "123";
  EXPECT_EQ(PIDFilePid(file), 123);

  // This process's own file, as a restart finds it.
  std::ofstream(file) << ::getpid() << "\n";
  EXPECT_EQ(PIDFileOwner(file), 0);

  // Another process of this program.
  const pid_t twin = SameProgram();
  ASSERT_GT(twin, 0);
  std::ofstream(file) << twin << "\n";
  EXPECT_EQ(PIDFileOwner(file), twin);
  // Once it has ended the file is stale.
  Reap(twin);
  EXPECT_EQ(PIDFileOwner(file), 0);

  // A process id another program has taken.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  ASSERT_TRUE(testing::support::Eventually([&] {
    std::ifstream in("/proc/" + std::to_string(other) + "/comm");
    std::string name;
    return std::getline(in, name) && name == "sleep";
  }));
  std::ofstream(file) << other << "\n";
  EXPECT_EQ(PIDFileOwner(file), 0);
  Reap(other);
}

TEST(PrinterTest, ShowsThePackageVersionWhenTheFileNamesIt) {
  testing::support::TempDir dir;
  const std::string file = dir.path() + "/VERSION";
  std::ofstream(file) << "Build: 77\nPackage: quorvel-zelk-agent Version: 4.14.10-3\n";
  std::ostringstream with;
  Printer(with, "tolzelkd", "4.14.10", file);
  EXPECT_EQ(with.str(), "package version: 4.14.10-3\ntolzelkd version: 4.14.10\n");
  std::ostringstream without;
  Printer(without, "tolzelkd", "4.14.10", dir.path() + "/none");
  EXPECT_EQ(without.str(), "tolzelkd version: 4.14.10\n");
}

}  // namespace
}  // namespace zelk::zelkctld
