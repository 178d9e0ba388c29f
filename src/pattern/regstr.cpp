// The one pattern test the rest of the program uses.
#include "pattern/regstr.h"

#include <cstdlib>
#include <memory>

#include "pattern/regexp.h"

namespace kuv {

int reg_strcmp(const char *pattern, const char *text) {
    if (pattern == nullptr || *pattern == '\0' || text == nullptr) return 0;
    // Freed on every way out: in tests the failure exit returns by throwing.
    std::unique_ptr<compiled_pattern, decltype(&std::free)> program(regcomp(pattern), &std::free);
    if (program == nullptr) return 0;
    return regexec(program.get(), text);
}

} // namespace kuv
