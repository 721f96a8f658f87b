// Random UUIDs in their 36-character text form ("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"), as task
// ids, master ids and message ids are made.
#pragma once

#include <string>

namespace zelk::pkg::uuid {

// A new version-4 UUID from the system's random source, in lower case.
std::string NewRandom();

}  // namespace zelk::pkg::uuid
