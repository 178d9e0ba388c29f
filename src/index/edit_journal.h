// The edit journal: how kuv-check --edit rewrites an index file in place so
// that a crash, a kill or a power loss at any moment leaves a file that is
// the old one or the new one, whole.
//
// The file keeps its inode, so the descriptors and locks of hits, a shared
// volume's other mounts, hard links, owner, mode and extended attributes all
// stay as they are. Under the lock on the whole file, each step synced to
// disk before the next begins:
//
//   1. the journal, beside the index file (its real path + ".kuv-edit"):
//        "kuv-edit journal 1\n"        the format's line
//        LENGTH "\n"                   the new content's length, decimal
//        CHECKSUM "\n"                 its FNV-1a 64 sum, 16 hex digits
//        CONTENT                       the whole new index file
//   2. the edit mark over the first bytes of the header ("#!kuv.cgi");
//   3. the new content but its first bytes, the file cut to its length;
//   4. the new content's first bytes over the mark;
//   5. the journal removed.
//
// Until step 2 is on disk the file is the old one; from step 4 on, the new
// one. In between it is marked, and whoever opens it next, a hit or
// kuv-check, finishes the edit from the journal (steps 3 to 5 again) before
// it reads on. A journal without a marked file is left over from an edit
// that got through, and means nothing.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace kuv {

// Replaces "#!kuv.cgi": no index file begins with a NUL byte, so a marked
// file is never taken for one.
inline constexpr char edit_mark_text[] = "\0kuv-edit";
inline constexpr std::string_view edit_mark{edit_mark_text, sizeof edit_mark_text - 1};

// The file's first bytes show the mark.
inline bool edit_marked(std::string_view first_bytes) { return first_bytes.starts_with(edit_mark); }

// No std::string here: kuv.cgi links this, and a hit pays for every part of
// the C++ runtime it pulls in (the exception machinery's start-up among them).

// The journal's path for an index file: its real path (symbolic links
// followed, so every name of the file finds the same journal) and
// ".kuv-edit"; false when the path cannot be resolved or is too long.
using journal_name = char[PATH_MAX + 16];
bool journal_path(const char *index_path, journal_name &path);

// Writes content over the index file open on fd through steps 1 to 5.
// REQUIRES: the caller holds a write lock on the whole file, content is at
// least as long as the mark. Returns null when done; else what failed ("writing
// the journal", errno telling why), with the file either as it was (the
// journal removed) or, when a step after the mark failed, still marked, to
// be finished from the journal.
const char *write_through_journal(int fd, const char *index_path, std::string_view content);

// Finishes the edit a marked file was left in: steps 3 to 5 from the
// journal. REQUIRES: the caller holds a write lock on the whole file and has
// seen the mark. Returns null when the file is whole again, else what failed
// (no journal, a journal that does not check out, a write that failed).
const char *finish_edit(int fd, const char *index_path);

} // namespace kuv
