// The index file's configuration script: from the header line to the
// top-level COUNTer line.
#pragma once

#include <sys/types.h>

namespace kuv {

// Reads the header and runs the script up to the top-level COUNTer line,
// applying settings to gcontrol. DEBUG and ENVironment lines end the request
// with their report.
void get_config(int fd);

// Where the line after the COUNTer line begins: the first counter line, as
// the last get_config found it.
off_t counter_lines_offset();

// Applies one value line of a setting, DEBUG or ENVironment tag to gcontrol.
void eval_body(const char *source, int tag_id, const char *value);

} // namespace kuv
