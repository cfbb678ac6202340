/*
 * Has libuuid draw a random UUID and returns its text.
 */
#include "common/uuid.h"

#include <uuid/uuid.h>

namespace orvel {

std::string NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace orvel
