// The environment filter.
#include "request/env_filter.h"

#include <cstring>

namespace kuv {

// Secrets of the server (and the client's credentials) stay out.
constexpr const char *request_variables[] = {
    "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",    "GATEWAY_INTERFACE",
    "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",
    "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_USER",     "REQUEST_METHOD",
    "SCRIPT_NAME",     "SERVER_NAME",     "SERVER_PORT",     "SERVER_PROTOCOL",
    "SERVER_SOFTWARE",
};
constexpr const char *withheld_headers[] = {
    "HTTP_COOKIE", "HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION",
};

static bool same_name(const char *name, size_t length, const char *known) {
    return strlen(known) == length && strncmp(name, known, length) == 0;
}

// A name holding "=" is no variable's name, but getenv("HTTP_COOKIE=a")
// would still find a cookie that begins with "a=": refuse it.
bool is_request_variable(const char *name, size_t length) {
    if (memchr(name, '=', length)) return false;
    for (const char *known : request_variables)
        if (same_name(name, length, known)) return true;
    if (length < 5 || strncmp(name, "HTTP_", 5) != 0) return false;
    for (const char *withheld : withheld_headers)
        if (same_name(name, length, withheld)) return false;
    return true;
}

} // namespace kuv
