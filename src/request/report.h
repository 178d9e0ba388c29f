// The reports a request may ask for: the help listing, DEBUG and
// ENVironment. Each is a message picture that ends the request.
#pragma once

namespace kuv {

struct cgi_env;        // request/intake.h
struct request_memory; // request/intake.h
struct control; // request/settings.h

// The help listing ("kuv.cgi V0.83: ADDRess Animation ..."), as a picture.
[[noreturn]] void help_out(request_memory &memory);

// The DEBUG report of one tag's current value in settings (or, for the
// request's texts and address, in env), as a picture; a word that names no
// setting is answered with the word itself.
[[noreturn]] void debug_out(const control &settings, const cgi_env &env, const char *word);

// The ENVironment report of the request's variables (env.environment): one variable ("NAME=value", or "ENV: \"NAME\" Is
// Not Defined") or, for an empty name, the whole environment, one entry per
// row ("ENV: No Environment" when nothing is left to show); past 200 rows the
// last row says how many entries were left out. With query_only, as when a
// request's query or a foreign index file asks for it, only the variables
// the filter (env_filter.h) shows are shown and every other counts as unset.
// The whole report ends through error_exit with an empty message.
[[noreturn]] void env_out(const cgi_env &env, const char *name, bool query_only = false);

} // namespace kuv
