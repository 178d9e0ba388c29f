// The conditions of the script: selector sections and IF lines.
#pragma once

namespace kuv {

struct cgi_env; // request/intake.h
struct control; // request/settings.h

// 1 for the tags an IF line may test as settings (directly or via OPTion).
int is_option(int tag_id);

// 1 when one condition line holds: an address pattern, a regular expression
// against a request text (variable names the ENVironment variable), or a
// setting value equal to the current one in settings. Ends the request when
// a setting value or a pattern is refused.
int condition(const control &settings, const cgi_env &env, int tag_id, const char *variable, char *value);

} // namespace kuv
