// regstr: placeholder until the pattern engine lands.
#include "regstr.h"

#include "charfont.h"

namespace kuv {

int reg_strcmp(const char *, const char *) { return 0; }
void regerror(const char *message) { error_out("Regular Expression Error: \"%s\"", message); }

} // namespace kuv
