// Query application: the query pairs after the script.
#pragma once

namespace kuv {

struct cgi_env;   // request/intake.h
struct control;   // request/settings.h
struct http_head; // http/head.h

// Applies the query pairs after the script. Level 0: every setting the query
// may make; level 1: only Location, Number and RANdom, and only while none of
// the three has been chosen, and PEEK only turned on (PEEK=no is left alone),
// which can do no more than leave the visitor's own hit uncounted. At both
// levels JSON=yes or JSON=no where the script left JSON allow, which sets
// head.json at once: the query's later messages are JSON too. Ends the
// request for DEBUG, ENVironment (which then sees only the request's own CGI
// variables), a refused or unknown tag and a refused value.
// REQUIRES: settings.restriction is 0 or 1 (level 2 is refused before).
void get_param(control &settings, const cgi_env &env, http_head &head);

} // namespace kuv
