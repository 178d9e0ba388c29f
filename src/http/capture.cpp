// Capturing the answer in a string.
#include <string>

#include "http/sink.h"

namespace kuv {

namespace {

void append(void *text, const void *data, size_t length) {
    static_cast<std::string *>(text)->append(static_cast<const char *>(data), length);
}

} // namespace

void set_output_capture(std::string *buffer) {
    answer.capture = buffer ? append : nullptr;
    answer.capture_context = buffer;
}

} // namespace kuv
