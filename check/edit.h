// kuv-check --edit and --trim-periods: an index file rewritten in place
// while hits go on counting: a site owner's edit of the settings at its
// head, or its old period lines taken out.
//
// An editor writes a whole new file from what it read, or a new file that
// it renames over the old one: every hit counted between its read and its
// write is lost, and hits still in flight write into the old file. --edit
// hands the editor a copy of the settings only (the lines before the
// COUNTer line), checks the new script as `kuv-check FILE` does, and then,
// under a write lock on the whole file, writes the new settings followed by
// the counter lines as they stand at that moment in place, through a
// journal (index/edit_journal.h): the same file, so the descriptors and
// locks of hits stay valid, and a crash or a power loss at any moment leaves
// the old file, the new one, or a marked one that the next hit finishes.
#pragma once

namespace kuv {

// The script check of `kuv-check FILE` run on the file at path, with its
// messages naming shown_path instead; its exit status (0 the script checks
// out, 1 it ends with a message).
using script_check = int (*)(const char *path, const char *shown_path);

// Edits the settings of index_file in $VISUAL, else $EDITOR, else vi, and
// writes them when the editor succeeds, they changed and check passes them.
// Exit status: 0 written or nothing to write; 1 the new script has an error
// (printed as by check, nothing written, the edit kept in a file named on
// standard error); 2 nothing written for another reason (the file, its
// directory, the editor, another --edit of the same file, a lock held for
// 30 s), said on standard error.
int edit_settings(const char *index_file, script_check check);

// kuv-check --trim-periods: takes the period lines (request/period.h) of
// periods that ended before the day `before` ("YYYY-MM-DD") out of the
// file, written in place as an edit is, under the lock on the whole file
// and through the journal, while hits go on counting in the lines that
// stay. The lines taken out go to standard output first, as --export
// --by-period writes them (location,period,count), so that the history is
// kept elsewhere; when standard output cannot take them, nothing is
// written. Without write, a dry run: the lines are listed and nothing is
// written. Only lines a hit would count are taken out; comments, other
// lines and the totals stay byte for byte. Exit status: 0 done, or nothing
// to take out; 2 nothing written (the file, its lock, standard output, a
// second edit), said on standard error.
int trim_periods(const char *index_file, const char *before, bool write);

} // namespace kuv
