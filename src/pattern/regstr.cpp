// The one pattern test the rest of the program uses.
#include "pattern/regstr.h"

#include <cstdlib>

#include "pattern/regexp.h"

namespace kuv {

// The failure exit may leave in the middle of the match (in tests and in a
// process that serves many requests, by throwing): regexec_once frees the
// pattern on that way out too, without a destructor, which would take the
// C++ runtime's exception machinery into kuv.cgi.
int reg_strcmp(const char *pattern, const char *text) {
    if (pattern == nullptr || *pattern == '\0' || text == nullptr) return 0;
    compiled_pattern *program = regcomp(pattern);
    if (program == nullptr) return 0;
    return regexec_once(program, text);
}

} // namespace kuv
