/*
 * Draws a random UUID through libuuid and formats it as lower-case text.
 */
#include "pkg/uuid/uuid.h"

#include <uuid/uuid.h>

namespace zelk::pkg::uuid {

std::string NewRandom() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters and the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace zelk::pkg::uuid
