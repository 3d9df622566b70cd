#include "number.h"

#include <cstdlib>

namespace byteput {

void read_number(const char* text, std::int64_t* value) {
  char* end = nullptr;
  // strtoll clamps to its limits on overflow, which is what we want.
  long long number = std::strtoll(text, &end, 0);
  if (end != text) *value = number;
}

}  // namespace byteput
