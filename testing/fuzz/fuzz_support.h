// What every fuzz target shares: the input as text, a logger that formats every entry (so the
// layouts see outside input too) and throws it away, and the check that stops a run when a
// reader breaks a promise of its own.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     zelk::testing::fuzz::QuietLogs();
//     std::string_view text = zelk::testing::fuzz::Text(data, size);
//     auto v = Parse(text);
//     if (v) ZELK_FUZZ_CHECK(Parse(Write(*v)).has_value(), "written form reads back");
//     return 0;
//   }
//
// A failed check aborts, which the engines and the replay driver report as a crash with the
// input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "pkg/log/log.h"

namespace zelk::testing::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Every entry is formatted by the default layout and dropped.
class DiscardSink : public pkg::log::Sink {
 public:
  void Write(const pkg::log::Record&, std::string_view) override {}
};

// Puts the process-wide logger at trace level with a DiscardSink; cheap after the first call.
inline void QuietLogs() {
  static const bool done = [] {
    auto logger = pkg::log::Default();
    logger->SetSink(std::make_shared<DiscardSink>());
    logger->SetLevel(pkg::log::Level::kTrace);
    // A fatal entry must not end the fuzzing process from a reader's error path unnoticed.
    logger->SetExitFunc([](int code) {
      std::fprintf(stderr, "fuzz: fatal log entry (exit %d)\n", code);
      std::abort();
    });
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz: check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace zelk::testing::fuzz

#define ZELK_FUZZ_CHECK(cond, what) \
  ((cond) ? (void)0 : ::zelk::testing::fuzz::CheckFailed(what, __FILE__, __LINE__))
