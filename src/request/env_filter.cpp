// The environment filter.
#include "request/env_filter.h"

#include <cstring>

namespace kuv {

// The request's own CGI variables and the headers every browser sends.
// Everything else may be a secret: the server's own settings, the client's
// credentials and cookies, the user's name, whatever header a proxy adds.
constexpr const char *shown_variables[] = {
    "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",    "GATEWAY_INTERFACE",
    "PATH_INFO",       "QUERY_STRING",    "REMOTE_ADDR",     "REMOTE_HOST",
    "REQUEST_METHOD",  "SCRIPT_NAME",     "SERVER_NAME",     "SERVER_PORT",
    "SERVER_PROTOCOL", "SERVER_SOFTWARE", "HTTP_ACCEPT",     "HTTP_ACCEPT_LANGUAGE",
    "HTTP_HOST",       "HTTP_REFERER",    "HTTP_USER_AGENT",
};

// Names are compared whole, so a name holding "=" (getenv("HTTP_COOKIE=a")
// would find a cookie beginning with "a=") is never taken.
bool is_request_variable(const char *name, size_t length) {
    for (const char *known : shown_variables)
        if (strlen(known) == length && strncmp(name, known, length) == 0) return true;
    return false;
}

} // namespace kuv
