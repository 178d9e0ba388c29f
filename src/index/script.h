// The index file's configuration script: from the header line to the
// top-level COUNTer line.
#pragma once

#include <sys/types.h>

#include "index/lines.h"
#include "index/store.h"

namespace kuv {

struct cgi_env; // request/intake.h
struct control; // request/settings.h

// One run of the script: its lines, the settings it applies, the request
// its conditions test.
struct script_run {
    script_reader &lines;
    control &settings;
    const cgi_env &env;
};

// Reads the header of the store's file and runs the script up to the
// top-level COUNTer line, applying its settings to settings, through the
// store's reader; store.counter_lines is then where the line after the
// COUNTer line begins, the first counter line. line_number follows the
// script line read last (lines.h), also when a message ends the request.
// DEBUG and ENVironment lines end the request with their report.
void get_config(counter_store &store, int &line_number, control &settings, const cgi_env &env);

// Applies one value line of a setting, DEBUG or ENVironment tag to the
// run's settings.
void eval_body(const script_run &run, int tag_id, const char *value);

} // namespace kuv
