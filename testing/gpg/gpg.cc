/*
 * Drives the gpg command line for tests: a key operation builds an argument list, hands it to Gpg
 * and gets gpg's standard output back. Gpg adds the batch options and this object's GNUPGHOME,
 * then goes through Run, which reports a failure in its result, whereas Gpg aborts on it. The
 * fingerprint that GenerateKey returns is what the other operations take to name a key.
 */
#include "testing/gpg/gpg.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/core.h>

#include "testing/process/process.h"

namespace zelk::testing::gpg {
namespace {

[[noreturn]] void Die(std::string_view what) {
  // A string_view need not end in a zero byte, so its length goes along as the precision.
  std::fprintf(stderr, "testing/gpg: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides) {
  RunResult r;
  auto done = process::Run(argv, {.env = env_overrides});
  // When the program cannot be run, status keeps its initial -1 and err holds the reason, so a
  // caller that tests for 0 sees a failure.
  if (!done) {
    r.err = done.error().Text();
    return r;
  }
  r.status = done->status;
  r.out = std::move(done->out);
  r.err = std::move(done->err);
  return r;
}

GpgHome::GpgHome() {
  // gpg-agent's socket lives in the home; keep its path short.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp && std::strlen(tmp) < 60 ? tmp : "/tmp";
  std::string tmpl = base + "/zelk-gpg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die(fmt::format("mkdtemp: {}", std::strerror(errno)));
  home_ = tmpl;
}

GpgHome::~GpgHome() {
  // Ends the daemons that use this home before their folder is removed.
  Run({"gpgconf", "--kill", "all"}, {"GNUPGHOME=" + home_});
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string GpgHome::Gpg(std::vector<std::string> args) const {
  std::vector<std::string> argv = {"gpg",      "--batch",      "--no-tty", "--pinentry-mode",
                                   "loopback", "--passphrase", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = Run(argv, {"GNUPGHOME=" + home_});
  if (r.status != 0) {
    std::string cmd;
    for (const std::string& a : argv) cmd += a + " ";
    Die(fmt::format("{}failed with status {}:\n{}", cmd, r.status, r.err));
  }
  return r.out;
}

std::string GpgHome::GenerateKey(std::string_view user_id, bool signing_subkey) {
  Gpg({"--quick-generate-key", std::string(user_id), "rsa2048", signing_subkey ? "cert" : "sign",
       "never"});
  // The leading = makes gpg match the whole user id, not a part of it.
  std::string listing = Gpg({"--with-colons", "--list-keys", "=" + std::string(user_id)});
  // The first "fpr" record after "pub" is the primary key's.
  size_t at = listing.find("\nfpr:");
  if (at == std::string::npos) Die("no fingerprint in gpg's key listing");
  size_t end = listing.find('\n', at + 1);
  std::string record = listing.substr(at + 1, end - at - 1);
  // Nine colons follow the record type, so 12 characters are skipped: "fpr:::::::::AB12:" becomes
  // "AB12:", and the next line cuts at the colon.
  std::string fpr = record.substr(std::string("fpr:::::::::").size());
  fpr = fpr.substr(0, fpr.find(':'));
  if (signing_subkey) Gpg({"--quick-add-key", fpr, "rsa2048", "sign", "never"});
  return fpr;
}

void GpgHome::AddUserId(std::string_view fingerprint, std::string_view user_id) {
  Gpg({"--quick-add-uid", std::string(fingerprint), std::string(user_id)});
}

std::string GpgHome::ExportPublic(std::string_view fingerprint, bool armor) const {
  std::vector<std::string> args = {"--export"};
  if (armor) args.push_back("--armor");
  args.emplace_back(fingerprint);
  return Gpg(args);
}

std::string GpgHome::ExportSecret(std::string_view fingerprint, bool armor) const {
  std::vector<std::string> args = {"--export-secret-keys"};
  if (armor) args.push_back("--armor");
  args.emplace_back(fingerprint);
  return Gpg(args);
}

std::string GpgHome::SignDetached(std::string_view fingerprint, const std::string& file,
                                  bool armor) const {
  std::vector<std::string> args = {"--yes", "--local-user", std::string(fingerprint),
                                   "--detach-sign"};
  if (armor) args.push_back("--armor");
  // The output name - sends the signature to standard output, which Gpg returns.
  args.insert(args.end(), {"--output", "-", file});
  return Gpg(args);
}

}  // namespace zelk::testing::gpg
