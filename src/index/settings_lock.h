// The settings lock: no hit counts while kuv-check --edit moves the counter
// lines.
//
// The edit rewrites the file in place, the new settings followed by the
// counter lines as they stand. A hit that counted after the edit read the
// file would lose its count, and one that found its line before the
// settings changed length would write at an offset that no longer holds it.
// So every hit holds
// a read lock on the settings byte from before it reads the script until it
// closes the file, and the edit rewrites only under a write lock on the
// whole file, which waits for those hits and keeps new ones waiting within
// their retry budget. Read locks never wait for each other: hits still do
// not wait for hits.
//
// A waiting write lock does not stop new read locks, so hits that overlap
// would keep the edit out for ever. A hit therefore takes the settings byte
// together with the edit gate in one call and lets go of the gate at once;
// the edit closes the gate before it waits for the settings byte, so it
// waits only for the hits already in, and only briefly at a time: a lock on
// the settings byte that is never given back (anyone who can read the file
// can take one) must not keep the gate closed.
//
// The bytes lie in the header line, at least 10 bytes long, where no
// counter line is ever locked:
// - settings_byte: read-locked by every hit from open_index until the file
//   is closed; write-locked by the edit, with the whole file, to write;
// - edit_gate_byte: passed by hits (read lock, dropped at once); write-
//   locked by the edit while it waits for the settings byte;
// - editor_byte: write-locked by one kuv-check --edit for as long as its
//   editor runs, so a second edit of the file is refused; hits never lock it.
#pragma once

#include <cstdint>

#include "index/lock.h"

namespace kuv {

constexpr int64_t settings_byte = 0, edit_gate_byte = 1, editor_byte = 2;

// Takes the read lock on the settings byte, passing the edit gate; it holds
// until the process closes a descriptor of the file (lock.h). An edit that
// holds the gate past the lock's retry budget ends the request with "Time
// Out"; on a file system without record locks, nothing is locked.
void share_settings(int fd, lock_budget &budget);

} // namespace kuv
