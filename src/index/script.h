// The index file's configuration script: from the header line to the
// top-level COUNTer line.
#pragma once

#include <sys/types.h>

namespace kuv {

struct cgi_env; // request/intake.h
struct control; // request/settings.h

// One run of the script: the file it is read from, the settings it applies,
// the request its conditions test.
struct script_run {
    int fd;
    control &settings;
    const cgi_env &env;
};

// Reads the header and runs the script up to the top-level COUNTer line,
// applying settings to settings. DEBUG and ENVironment lines end the request
// with their report.
void get_config(int fd, control &settings, const cgi_env &env);

// Where the line after the COUNTer line begins: the first counter line, as
// the last get_config found it.
off_t counter_lines_offset();

// Applies one value line of a setting, DEBUG or ENVironment tag to the
// run's settings.
void eval_body(const script_run &run, int tag_id, const char *value);

} // namespace kuv
