// The one pattern test the rest of the program uses.
#include "pattern/regstr.h"

#include <cstdlib>

#include "pattern/regexp.h"

namespace kuv {

namespace {

// The pattern of the latest test. It is freed when the next test begins
// rather than when this one ends: the failure exit may leave in the middle
// (in tests, by throwing), and freeing it on the way out would take a
// destructor, and with it the C++ runtime's exception machinery in kuv.cgi.
compiled_pattern *latest = nullptr;

} // namespace

int reg_strcmp(const char *pattern, const char *text) {
    std::free(latest);
    latest = nullptr;
    if (pattern == nullptr || *pattern == '\0' || text == nullptr) return 0;
    latest = regcomp(pattern);
    if (latest == nullptr) return 0;
    return regexec(latest, text);
}

} // namespace kuv
