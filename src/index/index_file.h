// Opening the index file.
//
// An index file holds a header line beginning "#!kuv.cgi", the configuration
// script, a top-level "=COUNTer" line, then one counter line per location
// (counter_line.h). Every function of this layer that meets a fault ends
// the request through error_out; none returns one.
#pragma once

namespace kuv {

// Opens env.index (joined to env.index_dir unless it begins with '/') for
// update, else for reading only; sets env.read_only to 0 or 1. Ends the
// request with "Index File Name Is Too Long" when the joined path needs more
// than 1023 characters, and with "Cannot Open Index File" when neither open
// works. Returns the descriptor; the caller keeps it for the whole request
// and closes it after update_count (lock.h tells why).
int open_index();

// The path the last open_index opened (or tried): where files that belong
// to the index file lie beside it. Null before any open_index.
const char *index_file_path();

} // namespace kuv
