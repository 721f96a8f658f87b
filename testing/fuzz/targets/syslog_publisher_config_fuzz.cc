// The configurations of the travik-syslog and kandrel-syslog publishers (syslogpub
// NewTravikConfigManager, NewKandrelConfigManager): both managers read the same input as a task's
// configuration JSON over their defaults, and each packet generator of an accepted configuration
// makes a packet of a line with the tags a collector gave it. The input is the configuration, then
// optionally a NUL byte and the line's tags, one "name=value" a line. kandrel reads the trust store
// named by SSL_CERT_FILE, set here to a file of one certificate of the system's store (the whole
// store is read on every parse, which would make most of the run).
//
// Promises checked: a refused configuration says why; reading the same configuration again over
// what it read gives the same packets; an accepted configuration makes packets that start with the
// priority and version and stay one line (the sender frames them with a line feed).
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/syslogpub/config.h"
#include "plugins/zelk-plugin-logs/syslogpub/packet.h"
#include "testing/fuzz/fuzz_support.h"

namespace syslogpub = zelk::plugins::logs::syslogpub;

namespace {

void UseOneCertificateStore() {
  static const bool done = [] {
    auto bundle = syslogpub::SystemCertBundle();
    if (!bundle) return false;
    const std::string& all = *bundle;
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
    const size_t begin = all.find("-----BEGIN CERTIFICATE-----");
    const size_t end = all.find(kEnd, begin);
    if (begin == std::string::npos || end == std::string::npos) return false;
    // A file without a name, so that no run leaves one behind however it ends.
    const int fd = memfd_create("zelk-fuzz-syslog-ca", 0);
    if (fd < 0) return false;
    const std::string one = all.substr(begin, end + kEnd.size() - begin);
    if (write(fd, one.data(), one.size()) != static_cast<ssize_t>(one.size())) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return setenv("SSL_CERT_FILE", path.c_str(), 1) == 0;
  }();
  ZELK_FUZZ_CHECK(done, "the trust store of one certificate is in place");
}

syslogpub::TagMap ReadTags(std::string_view text) {
  syslogpub::TagMap tags{{"collector_plugin", "c"}};
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    tags[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
  }
  return tags;
}

std::string Packet(const syslogpub::ConfigManager& cm, const syslogpub::TagMap& tags) {
  const syslogpub::TimePoint t{std::chrono::nanoseconds(1714557600123456789)};
  return cm.NewPacketGenerator()->GeneratePacket(t, tags,
                                                 std::string_view("hello\nworld\r\0!", 15));
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

void Check(std::string_view text, const syslogpub::TagMap& tags, bool travik) {
  const zelk::pkg::log::Entry log;
  auto make = [&] {
    return travik ? syslogpub::NewTravikConfigManager(log)
                  : syslogpub::NewKandrelConfigManager(log);
  };
  auto cm = make();
  auto parsed = cm->Parse(text);
  if (!parsed) {
    ZELK_FUZZ_CHECK(!parsed.error().Text().empty(), "a refused configuration says why");
    ZELK_FUZZ_CHECK(parsed.error().Text() != syslogpub::kHardcodedCertsError,
                    "kandrel reads the trust store in place");
    return;
  }
  const std::string packet = Packet(*cm, tags);
  ZELK_FUZZ_CHECK(packet.starts_with("<13>1 "), "a packet starts with its priority and version");
  ZELK_FUZZ_CHECK(!HasLineBreak(packet), "a packet is one line");
  auto again = cm->Parse(text);
  ZELK_FUZZ_CHECK(again.has_value() && Packet(*cm, tags) == packet,
                  "the configuration read again over itself makes the same packets");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  UseOneCertificateStore();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  const size_t nul = text.find('\0');
  const syslogpub::TagMap tags =
      ReadTags(nul == std::string_view::npos ? std::string_view("source=app\nk=v\"]\nz=w")
                                             : text.substr(nul + 1));
  Check(text.substr(0, nul), tags, true);
  Check(text.substr(0, nul), tags, false);
  return 0;
}
