// Log lines for the log publishers' tests: each distinct, of a given length, and hard to
// compress (random letters, digits, "+" and "/"), so that a batch of them stays about as large
// gzipped as it is.
//
//   auto lines = NoiseLines("out-", 3000, 110);   // "out-0 Zk3...", each 110 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing::logservice {

// `length` characters of noise from `seed`, which moves on.
std::string Noise(size_t length, uint64_t& seed);

// `count` lines "<prefix><i> <noise>", each `length` bytes long (at least the prefix, the number
// and the space).
std::vector<std::string> NoiseLines(std::string_view prefix, size_t count, size_t length,
                                    uint64_t seed = 1);

}  // namespace zelk::testing::logservice
