// The environment filter: what a report asked for by the query may show.
#pragma once

#include <cstddef>

namespace kuv {

// The request's own CGI variables: the seventeen of CGI/1.1, AUTH_TYPE to
// SERVER_SOFTWARE, and HTTP_* but the cookie and the credentials. Every
// other variable, server extras such as SERVER_ADMIN included, is withheld.
// name need not end at `length` (an environment entry "NAME=value" may be
// passed with the length of its name).
bool is_request_variable(const char *name, size_t length);

} // namespace kuv
