// regexp: placeholder until the pattern engine lands.
#include "regexp.h"

namespace kuv {

compiled_pattern *regcomp(const char *) { return nullptr; }
int regexec(compiled_pattern *, const char *) { return 0; }

} // namespace kuv
