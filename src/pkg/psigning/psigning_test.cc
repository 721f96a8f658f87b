/*
 * Runs SigningManager against real signatures made by a GpgHome. The suite sets up two keys, their
 * keyring files and one plugin file once, and the tests share them, so a test that needs other
 * content writes a file of its own. Each test gets a new logger and sink, which lets it count
 * exact log lines. Results are judged both by the returned error text and by what was logged.
 */
#include "pkg/psigning/psigning.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/gpg/gpg.h"
#include "testing/support/temp_dir.h"

namespace zelk::pkg::psigning {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using zelk::testing::gpg::GpgHome;
using zelk::testing::support::TempDir;

// Replaces existing content, which the tampering case relies on. A failed assertion here leaves
// only this function; the caller carries on with the failure recorded.
void Write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// Two signers made once for the whole suite:
//   alpha: one RSA key that signs itself, with two user ids;
//   beta:  a certify-only primary key with a separate signing subkey.
// Their public keys are stored armored (alpha) and as plain packets (beta).
class SigningTest : public ::testing::Test {
 protected:
  // Order matters: the second user id must be on alpha before its key is exported, or the keyring
  // would lack it, and the folder must exist before Path is used.
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    folder_ = new TempDir();
    dir_ = new fs::path(folder_->path());

    alpha_ = new std::string(gpg_->GenerateKey("Alpha Signer <alpha@example.test>"));
    gpg_->AddUserId(*alpha_, "Alpha Second <alpha2@example.test>");
    // The true asks for the separate signing subkey, which sends DescribeSigner through its lookup
    // of the primary key.
    beta_ = new std::string(gpg_->GenerateKey("Beta Signer <beta@example.test>", true));

    Write(Path("alpha.asc"), gpg_->ExportPublic(*alpha_, true));
    Write(Path("beta.gpg"), gpg_->ExportPublic(*beta_, false));
    Write(Path("alpha-secret.asc"), gpg_->ExportSecret(*alpha_, true));
    Write(Path("garbage.gpg"), "this is not a keyring\n");
    // 200 * 1024 + 14 = 204814 bytes, long enough that verification has to move well into the
    // file, so a missing rewind between keyrings would show.
    Write(Path("plugin"), std::string(200 * 1024, 'p') + "end of plugin\n");
  }
  static void TearDownTestSuite() {
    delete gpg_;  // stops the home's gpg-agent
    delete dir_;
    delete folder_;
    delete alpha_;
    delete beta_;
  }

  // A new sink per test keeps earlier tests' lines out of the counts.
  void SetUp() override {
    logger_ = std::make_shared<log::Logger>();
    sink_ = log::CaptureForTest(logger_);
  }

  static std::string Path(std::string_view name) { return (*dir_ / name).string(); }
  static std::string Sign(const std::string& fpr, const std::string& file, bool armor = true) {
    return gpg_->SignDetached(fpr, file, armor);
  }
  // The entry writes to this test's logger, so whatever the manager logs ends up in sink_.
  SigningManager Manager(std::vector<std::string> keyrings) const {
    return SigningManager(std::move(keyrings), log::Entry(logger_));
  }

  // Static because the suite-wide setup fills them before a test object exists. Tests treat them
  // as read-only.
  static inline GpgHome* gpg_ = nullptr;
  static inline TempDir* folder_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline std::string* alpha_ = nullptr;
  static inline std::string* beta_ = nullptr;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<log::MemorySink> sink_;
};

// Alpha signs with its primary key, so no lookup by grip is needed, and the logged id is the end
// of alpha's own fingerprint.
TEST_F(SigningTest, ValidSignatureLogsTheSigner) {
  std::string plugin = Path("plugin");
  auto ok = Manager({Path("alpha.asc")}).ValidateSignature(plugin, Sign(*alpha_, plugin));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  auto lines = sink_->WithMessage("Valid signature");
  ASSERT_EQ(lines.size(), 1u);
  const log::Record& r = lines[0];
  EXPECT_EQ(r.level, log::Level::kInfo);
  EXPECT_EQ(r.fields.at("_module").AsString(), "SigningManager");
  EXPECT_EQ(r.fields.at("rsa-id").AsString(), alpha_->substr(alpha_->size() - 8));
  // Both user ids appear joined without a separator. Either order passes, since the test does not
  // depend on how the export orders them.
  EXPECT_THAT(r.fields.at("signed-by").AsString(),
              AnyOf("Alpha Signer <alpha@example.test>Alpha Second <alpha2@example.test>",
                    "Alpha Second <alpha2@example.test>Alpha Signer <alpha@example.test>"));
  EXPECT_EQ(r.fields.at("plugin-name").AsString(), plugin);
  // Checks only the form, as the time is taken from the clock during the check; the zone may be
  // letters or a numeric offset.
  EXPECT_THAT(r.fields.at("timestamp").AsString(),
              MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+A-Za-z0-9]+"));
  // The only keyring matched, so no mismatch may have been traced.
  EXPECT_FALSE(sink_->Contains("Invalid signature for a given keyring"));
}

// The signature comes from beta's subkey, yet the log must show the primary key's id and user id.
// If DescribeSigner stayed with the subkey, the id would differ and signed-by would be empty.
TEST_F(SigningTest, SubkeySignatureNamesThePrimaryKey) {
  std::string plugin = Path("plugin");
  auto ok = Manager({Path("beta.gpg")}).ValidateSignature(plugin, Sign(*beta_, plugin));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto lines = sink_->WithMessage("Valid signature");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("rsa-id").AsString(), beta_->substr(beta_->size() - 8));
  EXPECT_EQ(lines[0].fields.at("signed-by").AsString(), "Beta Signer <beta@example.test>");
}

TEST_F(SigningTest, LaterKeyringVerifiesAfterEarlierOnesMismatch) {
  // The plain-packet keyring is read and fails to verify alpha's signature (reading the whole
  // plugin); the second keyring then verifies from the plugin's first byte again.
  std::string plugin = Path("plugin");
  auto ok = Manager({Path("beta.gpg"), Path("alpha.asc")})
                .ValidateSignature(plugin, Sign(*alpha_, plugin));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto traces = sink_->WithMessage("Invalid signature for a given keyring");
  // One trace for beta.gpg and none for alpha.asc, because a keyring that verifies logs "Valid
  // signature" instead.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].level, log::Level::kTrace);
  EXPECT_EQ(traces[0].fields.at("keyring-file").AsString(), Path("beta.gpg"));
  EXPECT_EQ(traces[0].fields.at("plugin-name").AsString(), plugin);
  EXPECT_TRUE(sink_->Contains("Valid signature"));
}

// Works because LoadKeyring asks the library for public and secret keys alike.
TEST_F(SigningTest, ArmoredSecretKeyBlockServesAsKeyring) {
  std::string plugin = Path("plugin");
  auto ok = Manager({Path("alpha-secret.asc")}).ValidateSignature(plugin, Sign(*alpha_, plugin));
  EXPECT_TRUE(ok.has_value()) << ok.error().Text();
}

// The vector converts to a span and so picks the second overload, which must give the same result
// as the text form.
TEST_F(SigningTest, SignatureMayBeGivenAsByteList) {
  std::string plugin = Path("plugin");
  std::string sig = Sign(*alpha_, plugin);
  std::vector<std::uint8_t> bytes(sig.begin(), sig.end());
  EXPECT_TRUE(Manager({Path("alpha.asc")}).ValidateSignature(plugin, bytes).has_value());
}

TEST_F(SigningTest, FailuresCarryTheirOwnTexts) {
  std::string plugin = Path("plugin");
  std::string changed = Path("changed");
  // Signed first, then overwritten under the same path, so the signature is well formed and its
  // key is known, but the bytes no longer match.
  Write(changed, "original bytes\n");
  std::string changed_sig = Sign(*alpha_, changed);
  Write(changed, "original bytes, then tampered with\n");
  std::string alpha_sig = Sign(*alpha_, plugin);
  std::string missing = Path("missing.gpg");

  // One row per failure. The whole text is compared, including which keyrings it lists: only the
  // one at fault when a keyring can't be opened, the full list otherwise.
  struct Case {
    std::string name;
    std::vector<std::string> keyrings;
    std::string path;
    std::string signature;
    std::string want;
  } cases[] = {
      {"file changed after signing",
       {Path("alpha.asc")},
       changed,
       changed_sig,
       "Error checking signature: all mismatched (binary: " + changed + ", keyring: [" +
           Path("alpha.asc") + "])"},
      {"first keyring missing, second would verify",
       {missing, Path("alpha.asc")},
       plugin,
       alpha_sig,
       "Keyring file (.gpg) not found: open " + missing +
           ": no such file or directory (binary: " + plugin + ", keyring: [" + missing + "])"},
      {"empty keyring list",
       {},
       plugin,
       alpha_sig,
       "Error checking signature: all mismatched (binary: " + plugin + ", keyring: [])"},
      {"signature without armor",
       {Path("alpha.asc")},
       plugin,
       Sign(*alpha_, plugin, false),
       "Error checking signature: all mismatched (binary: " + plugin + ", keyring: [" +
           Path("alpha.asc") + "])"},
      {"no signature at all",
       {Path("alpha.asc")},
       plugin,
       "",
       "Error checking signature: all mismatched (binary: " + plugin + ", keyring: [" +
           Path("alpha.asc") + "])"},
      {"signer in no keyring",
       {Path("beta.gpg")},
       plugin,
       alpha_sig,
       "Error checking signature: all mismatched (binary: " + plugin + ", keyring: [" +
           Path("beta.gpg") + "])"},
      {"signed file missing (error shows the cleaned path, binary the given one)",
       {Path("alpha.asc"), Path("beta.gpg")},
       (*dir_ / "sub/../absent").string(),
       alpha_sig,
       "Signed file not found: open " + Path("absent") +
           ": no such file or directory (binary: " + (*dir_ / "sub/../absent").string() +
           ", keyring: [" + Path("alpha.asc") + " " + Path("beta.gpg") + "])"},
  };
  for (const Case& c : cases) {
    auto got = Manager(c.keyrings).ValidateSignature(c.path, c.signature);
    // Has to stop the test here, since the next line reads an error that a successful result
    // doesn't have.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // All rows share one sink, so this covers the whole table at once.
  EXPECT_FALSE(sink_->Contains("Valid signature"));
}

// The second keyring would verify the signature, so a failure here proves that an unreadable
// keyring is not skipped.
TEST_F(SigningTest, UnreadableKeyringEndsTheCheck) {
  std::string plugin = Path("plugin");
  auto got = Manager({Path("garbage.gpg"), Path("alpha.asc")})
                 .ValidateSignature(plugin, Sign(*alpha_, plugin));
  ASSERT_FALSE(got.has_value());
  // Only the two ends of the text are pinned; the middle is the library's own wording.
  EXPECT_THAT(got.error().Text(), StartsWith("Unable to read keyring: "));
  EXPECT_THAT(got.error().Text(),
              EndsWith(" (binary: " + plugin + ", keyring: [" + Path("garbage.gpg") + "])"));
}

// Beta comes first on purpose: its mismatch yields the trace line and alpha the success line, so
// both log calls are checked. The expected name is the odd path without its "\n" and "\r".
TEST_F(SigningTest, LineBreaksAreKeptOutOfTheLog) {
  std::string odd = Path("plug\nin\r");
  Write(odd, "a plugin with an odd name");
  auto ok =
      Manager({Path("beta.gpg"), Path("alpha.asc")}).ValidateSignature(odd, Sign(*alpha_, odd));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  for (const char* message : {"Valid signature", "Invalid signature for a given keyring"}) {
    auto lines = sink_->WithMessage(message);
    ASSERT_EQ(lines.size(), 1u) << message;
    EXPECT_EQ(lines[0].fields.at("plugin-name").AsString(), Path("plugin"));
  }
}

TEST_F(SigningTest, ChecksRunSideBySideOnOneManager) {
  std::string plugin = Path("plugin");
  std::string good = Sign(*alpha_, plugin);
  std::string other = Sign(*beta_, plugin);
  SigningManager m = Manager({Path("alpha.asc")});
  // Starts at -1 so that a slot no thread wrote matches neither 0 nor 1. Each thread writes only
  // its own int, so no lock is needed.
  std::vector<int> results(16, -1);
  {
    // The inner scope joins the threads as this vector is destroyed, before the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        // Odd indexes use alpha's signature and must pass; even ones use beta's, whose key is not
        // in the keyring, and must fail. Mixing them would expose state leaking between checks.
        results[i] = m.ValidateSignature(plugin, i % 2 ? good : other).has_value() ? 1 : 0;
      });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? 1 : 0) << i;
}

}  // namespace
}  // namespace zelk::pkg::psigning
