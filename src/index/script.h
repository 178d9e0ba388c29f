// The index file's configuration script: from the header line to the
// top-level COUNTer line.
#pragma once

#include <cstdio>

namespace kuv {

// Reads the header and runs the script up to the top-level COUNTer line,
// applying settings to gcontrol; leaves the stream at the start of the next
// line. DEBUG and ENVironment lines end the request with their report.
void get_config(FILE *file);

// Applies one value line of a setting, DEBUG or ENVironment tag to gcontrol.
void eval_body(const char *source, int tag_id, const char *value);

} // namespace kuv
