// charfont: placeholder until the message pictures land.
#include "charfont.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "getput.h"
#include "kuv.h"

namespace kuv {

gif_image characters{};

static void exit_process(const char *) {
    gflush();
    std::exit(0);
}
exit_hook error_exit = exit_process;

void str2image(const char *const *, int, int) {}

void error_out(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    error_exit(message);
    std::exit(0);
}

void env_out(const char *name, bool) { error_out("%s", name); }

} // namespace kuv
