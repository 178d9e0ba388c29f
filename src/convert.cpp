// convert: placeholder until the encoder lands.
#include "convert.h"

namespace kuv {

int convert(int, const unsigned char *, uint32_t n) { return n == 0 ? -1 : 0; }

} // namespace kuv
