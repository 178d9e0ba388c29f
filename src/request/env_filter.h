// The environment filter: what a report asked for by the query, or written
// in a foreign index file, may show.
#pragma once

#include <cstddef>

namespace kuv {

// An allow-list: the CGI/1.1 variables but PATH_TRANSLATED, REMOTE_IDENT
// and REMOTE_USER, and the headers HTTP_ACCEPT, HTTP_ACCEPT_LANGUAGE,
// HTTP_HOST, HTTP_REFERER and HTTP_USER_AGENT. Every other variable (server
// extras such as SERVER_ADMIN, cookies, headers a proxy adds) is withheld.
// name need not end at `length` (an environment entry "NAME=value" may be
// passed with the length of its name).
bool is_request_variable(const char *name, size_t length);

} // namespace kuv
