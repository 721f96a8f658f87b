// OpenPGP key material made at test time with the gpg command line in a private, temporary
// GNUPGHOME: keys without passphrase, public and secret keyrings (armored or plain packets) and
// detached signatures. Nothing is committed; the home and any gpg-agent it started are gone when
// the object is destroyed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing::gpg {

// The outcome of one program run: exit status (or 128 + signal) and its captured output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) without a shell, with `env_overrides` ("NAME=value")
// added to the environment and standard input empty.
RunResult Run(const std::vector<std::string>& argv,
              const std::vector<std::string>& env_overrides = {});

class GpgHome {
 public:
  // Makes a fresh home folder; aborts the test program when that fails.
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::string& path() const { return home_; }

  // Generates an RSA 2048 key pair for `user_id` ("Name <mail>") and returns the primary key's
  // fingerprint (40 upper-case hexadecimal digits). With `signing_subkey` the primary key can only
  // certify and a separate subkey makes the signatures.
  std::string GenerateKey(std::string_view user_id, bool signing_subkey = false);
  // Adds another user id to the key.
  void AddUserId(std::string_view fingerprint, std::string_view user_id);

  // The public key (with its user ids and subkeys) as a keyring, armored or as plain packets.
  std::string ExportPublic(std::string_view fingerprint, bool armor) const;
  // The secret key as an (unprotected) keyring.
  std::string ExportSecret(std::string_view fingerprint, bool armor) const;

  // A detached signature over the bytes of `file`, armored or as plain packets.
  std::string SignDetached(std::string_view fingerprint, const std::string& file,
                           bool armor = true) const;

 private:
  // Runs gpg in batch mode against this home; aborts the test program when it fails.
  std::string Gpg(std::vector<std::string> args) const;

  std::string home_;
};

}  // namespace zelk::testing::gpg
