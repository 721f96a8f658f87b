// Random numbers from the system's cryptographic source, for values that must not be guessable
// or must not repeat across processes (request identifiers of traced calls).
#pragma once

#include <cstdint>

namespace zelk::pkg::rand {

// An integer drawn uniformly from [0, n), read from the kernel's random source (getrandom). `n`
// must be above zero; 0 or less gives 0.
int64_t Int64n(int64_t n);

}  // namespace zelk::pkg::rand
