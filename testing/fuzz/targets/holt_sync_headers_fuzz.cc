// The holt client package's reading of the configuration stream (holt Client::SyncConfiguration:
// the revision, hash and full headers of the response) against testing/holt's fake service on
// loopback, and the translation of the service's messages to and from jex (TranslateMsgToJex,
// TranslateJexToMsg). The input is the response's header lines ("name: value", names of the
// service's "qv-" family, as the transport carries them: lower case, printable values without
// blanks), then optionally a NUL byte and a protocol Message.
//
// Promises checked: the revision is the first revision header's value read as a base-10 integer
// of 64 bits, the hash the first hash header's, full the presence of the full header; a missing
// or bad header is the named error and no records; a message's header names come out of jex in
// lower case and once, a name's values and the payload as they were, and a message translated
// back and forth again is the same message.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/holt/translate.h"
#include "jex/jex.h"
#include "pkg/sync/context.h"
#include "testing/certs/certs.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/holt/fake_holt.h"

namespace holt = zelk::holt_plugin_lib::holt;
namespace fake = zelk::testing::holt;
namespace plugins = ::quorvel::holtclient::plugins;
namespace jex = ::zelk::jex;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Service {
  std::unique_ptr<fake::FakeHolt> fake;
  std::shared_ptr<holt::Client> client;
};

// The certificates' texts, made once before the fuzzer forks its runs (making RSA keys takes a
// good part of a second; the folder is gone once the texts are read).
struct Pems {
  std::string ca, server_cert, server_key, client_cert, client_key;
};

const Pems& ThePems() {
  static const Pems* p = [] {
    auto certs =
        zelk::testing::certs::Certs::Make({.key_type = zelk::testing::certs::KeyType::kRsaPkcs1});
    ZELK_FUZZ_CHECK(certs.has_value(), "the certificates are made");
    return new Pems{Read(certs->ca.cert), Read(certs->server.cert), Read(certs->server.key),
                    Read(certs->client.cert), Read(certs->client.key)};
  }();
  return *p;
}

// One fake service and one connection for the whole run, made in the process that runs the
// inputs (its threads would not survive a fork).
Service& TheService() {
  static Service* s = [] {
    const Pems& pems = ThePems();
    fake::FakeHolt::Options options{
        .ca_pem = pems.ca, .server_cert_pem = pems.server_cert, .server_key_pem = pems.server_key};
    auto started = fake::FakeHolt::Start(std::move(options));
    ZELK_FUZZ_CHECK(started.has_value(), "the fake holt service starts");
    auto* out = new Service{std::move(*started), nullptr};
    auto conn = holt::DialContext(zelk::pkg::sync::Context(), out->fake->target(), {}, pems.ca,
                                  pems.client_cert, pems.client_key);
    ZELK_FUZZ_CHECK(conn.has_value(), "the connection is made");
    out->client = holt::NewClient(*conn);
    return out;
  }();
  return *s;
}

std::vector<std::pair<std::string, std::string>> ReadHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name;
    for (char c : line.substr(0, colon)) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
        name += c;
      }
    }
    if (!name.starts_with("qv-") || name.ends_with("-bin")) continue;
    std::string value;
    for (char c : line.substr(colon + 1)) {
      if (c > ' ' && c < 0x7f) value += c;
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

std::optional<std::string> First(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void CheckSync(std::string_view text) {
  Service& s = TheService();
  const auto headers = ReadHeaders(text);
  fake::SyncScript script;
  script.metadata = headers;
  script.records = {{"k1", "task", "abc", 5}, {"k2", "task", "", 6}};
  s.fake->SetSync(script);
  auto r = s.client->SyncConfiguration(zelk::pkg::sync::Context(), 4);

  const auto rev = First(headers, holt::kHeaderConfigRevision);
  const auto hash = First(headers, holt::kHeaderConfigRevisionHash);
  const std::string missing_rev = std::string("missing ") + holt::kHeaderConfigRevision + " header";
  const std::string invalid_rev = std::string("invalid ") + holt::kHeaderConfigRevision + " header";
  const std::string missing_hash =
      std::string("missing ") + holt::kHeaderConfigRevisionHash + " header";
  if (!rev) {
    ZELK_FUZZ_CHECK(!r && r.error().Text() == missing_rev, "no revision header is its error");
    return;
  }
  int64_t want = 0;
  const auto [end, ec] = std::from_chars(rev->data(), rev->data() + rev->size(), want);
  const bool plain = ec == std::errc() && end == rev->data() + rev->size();
  if (!r) {
    ZELK_FUZZ_CHECK(r.error().Text() == invalid_rev || r.error().Text() == missing_hash,
                    "a refused answer names its header");
    if (r.error().Text() == invalid_rev) {
      ZELK_FUZZ_CHECK(!plain, "a revision of 64 bits is read");
    } else {
      ZELK_FUZZ_CHECK(!hash, "a present hash is read");
    }
    return;
  }
  ZELK_FUZZ_CHECK(hash.has_value() && r->RevisionHashSHA256 == *hash,
                  "the hash is the first hash header's");
  ZELK_FUZZ_CHECK(r->IsFull == First(headers, holt::kHeaderConfigFull).has_value(),
                  "full is the presence of its header");
  ZELK_FUZZ_CHECK(r->Records.size() == 2 && r->Records[0].Key == "k1" &&
                      r->Records[0].Payload == "abc" && r->Records[1].Revision == 6,
                  "the records arrive as sent");
  if (plain) {
    ZELK_FUZZ_CHECK(r->Revision == want, "the revision is the first revision header's");
  } else {
    // Only a leading plus sign may be more than the platform's integer syntax.
    const std::string_view digits = std::string_view(*rev).substr(1);
    int64_t got = 0;
    const auto [e2, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), got);
    ZELK_FUZZ_CHECK(rev->starts_with('+') && !digits.starts_with('-') && ec2 == std::errc() &&
                        e2 == digits.data() + digits.size() && got == r->Revision,
                    "an accepted revision is a base-10 integer");
  }
}

bool SameMessage(const plugins::Message& a, const plugins::Message& b) {
  if (a.payload() != b.payload() || a.headers_size() != b.headers_size()) return false;
  for (const auto& [name, h] : a.headers()) {
    auto it = b.headers().find(name);
    if (it == b.headers().end() || it->second.values_size() != h.values_size()) return false;
    for (int i = 0; i < h.values_size(); ++i) {
      if (h.values(i) != it->second.values(i)) return false;
    }
  }
  return true;
}

void CheckTranslate(std::string_view bytes) {
  plugins::Message msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  const jex::JexMessage j = holt::TranslateMsgToJex(msg);
  ZELK_FUZZ_CHECK(j.Message == msg.payload(), "the payload goes into jex as it is");

  // How many of the message's names share each lower-case name.
  std::map<std::string, int> lowered;
  for (const auto& [name, h] : msg.headers()) ++lowered[jex::ToLower(name)];
  std::set<std::string> seen;
  for (const auto& h : j.Headers->GetAllHeaders()) {
    const std::string name = h->GetHeaderName();
    ZELK_FUZZ_CHECK(jex::ToLower(name) == name, "a jex name is in lower case");
    ZELK_FUZZ_CHECK(seen.insert(name).second, "a jex name appears once");
    ZELK_FUZZ_CHECK(lowered.contains(name), "a jex name is one of the message's");
  }
  ZELK_FUZZ_CHECK(seen.size() == lowered.size(), "every name of the message is in jex");
  for (const auto& [name, h] : msg.headers()) {
    if (lowered[jex::ToLower(name)] != 1) continue;  // merged: the map's order is not kept
    auto got = j.Headers->Get(name);
    ZELK_FUZZ_CHECK(got.has_value(), "a name of the message is found in jex ignoring case");
    std::vector<std::string> want(h.values().begin(), h.values().end());
    if (want.empty()) want.push_back("");
    ZELK_FUZZ_CHECK((*got)->GetHeaderValues() == want, "a name's values go into jex in order");
  }

  const plugins::Message back = holt::TranslateJexToMsg(j.Headers, j.Message);
  ZELK_FUZZ_CHECK(
      back.payload() == msg.payload() && back.headers_size() == static_cast<int>(lowered.size()),
      "a translated message has each lower-case name once and the payload");
  const jex::JexMessage j2 = holt::TranslateMsgToJex(back);
  ZELK_FUZZ_CHECK(SameMessage(holt::TranslateJexToMsg(j2.Headers, j2.Message), back),
                  "a translated message translated again is itself");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ThePems();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  CheckSync(text.substr(0, nul));
  if (nul != std::string_view::npos) CheckTranslate(text.substr(nul + 1));
  return 0;
}
