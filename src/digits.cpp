// digits: placeholder until the fonts land.
#include "digits.h"

namespace kuv {

gif_image default_digits[4]{};

gif_image *get_digits(unsigned index) { return &default_digits[index <= 3 ? index : 0]; }

} // namespace kuv
