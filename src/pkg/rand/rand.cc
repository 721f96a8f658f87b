#include "pkg/rand/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <limits>

namespace zelk::pkg::rand {

namespace {

uint64_t Uint64() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof(v)) {
    ssize_t n = ::getrandom(p + got, sizeof(v) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's source does not fail once it is seeded; a predictable value instead would
      // be worse than stopping.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

}  // namespace

int64_t Int64n(int64_t n) {
  if (n <= 0) return 0;
  const auto bound = static_cast<uint64_t>(n);
  // Values at or above the largest multiple of `bound` are drawn again, so every result is
  // equally likely.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    const uint64_t v = Uint64();
    if (v < limit) return static_cast<int64_t>(v % bound);
  }
}

}  // namespace zelk::pkg::rand
