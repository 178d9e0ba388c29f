// Opening the index file.
//
// An index file holds a header line beginning "#!kuv.cgi", the configuration
// script, a top-level "=COUNTer" line, then one counter line per location
// (counter_line.h). Every function of this layer that meets a fault ends
// the request through error_out; none returns one.
#pragma once

#include "index/store.h"

namespace kuv {

struct cgi_env; // request/intake.h

// Opens env.index (joined to env.index_dir unless it begins with '/') for
// update, else for reading only, into store; sets env.read_only to 0 or 1.
// Ends the request with "Index File Name Is Too Long" when the joined path
// needs more than 1023 characters, and with "Cannot Open Index File" when
// neither open works. Takes the settings lock (settings_lock.h), drawing on
// the store's budget, and reads the file's first chunk for the script
// through the store's reader; a file left marked by an edit that was cut
// short is finished first (edit_journal.h), or, in a dry run (env.dry_run)
// or where that fails, ends the request with "Unfinished Edit Of Index
// File". store.fd holds every descriptor open_index has open from the moment
// it is opened until it returns (or closes it), so that the end of a
// request that ends inside open_index can close it too; on return it is the
// descriptor, which the caller keeps for the whole request and gives back
// with close_store after update_count (store.h). store.path is the path
// opened (index_file_path).
// REQUIRES: store.reader is set; store.fd is -1.
void open_index(cgi_env &env, counter_store &store);

// The path open_index opened: env.index joined to env.index_dir, or as it
// is when it begins with '/'. REQUIRES: open_index has returned.
const char *index_file_path(const cgi_env &env, const counter_store &store);

} // namespace kuv
