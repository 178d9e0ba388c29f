// The error report of the pattern engine. A file of its own, so that a
// caller of the engine's errors may be wrapped at link time (fuzz/harness.h).
#include "message/message.h"
#include "pattern/regexp.h"

namespace kuv {

void regerror(const char *message) { error_out("Regular Expression Error: \"%s\"", message); }

} // namespace kuv
