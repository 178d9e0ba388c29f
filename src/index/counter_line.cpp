// The counter-line format.
#include "index/counter_line.h"

#include <cctype>
#include <cstring>

namespace kuv {

bool storable(const char *location) {
    size_t length = strlen(location);
    // held_location trims trailing white space, so a location ending in it would never match;
    // testing length first keeps length - 1 from wrapping.
    return length > 0 && length <= longest_location && !strpbrk(location, "\n\r") &&
           !isspace(static_cast<unsigned char>(location[length - 1]));
}

} // namespace kuv
