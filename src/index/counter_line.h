// The counter-line format, for the program that counts and for kuv-check:
// the one place that lays it out, writes it and reads it.
//
// A counter line, one per location, after the script's COUNTer line:
//
//   0000000041 /top\n
//   |________| ||___ the location, exactly as in gcontrol.location
//   count      | (the line's text from its 12th character, trailing white
//   10 digits  | space removed, is what identifies the line)
//              one space
//
// A count never leaves 0..2147483647, so the field is always 10 digits and a
// rewritten line keeps its length: lines never move, which is why the scan
// may run without a lock. Hand-written lines count too; their count is read
// like atol from the line's start.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "index/lines.h"
#include "request/numbers.h"

namespace kuv {

constexpr int32_t largest_count = 2147483647;    // INT32_MAX: a count never passes it
constexpr size_t count_digits = 10;              // largest_count has 10
constexpr size_t count_field = count_digits + 1; // the digits and one space
// The whole line, with its line feed, must fit one piece (lines.h): only
// the first piece of a line can be a counter line.
constexpr size_t longest_location = longest_piece - count_field - 1;

// A location the scan can find again: not empty, at most longest_location
// bytes, no line feed or carriage return, no trailing white space.
bool storable(const char *location);

// The room a counter line takes when written: a line feed before it, the
// count, its space, the longest location, its line feed and a NUL.
using counter_line_text = char[line_size + 1];

// Writes the line for count and location into text, with a line feed first
// when line_feed_first, NUL-terminated; returns its length. By hand, not
// with snprintf: that would be the only use of the C library's printf
// machinery in a hit, its code pages faulted in for this alone.
// REQUIRES: count lies in 0..2147483647, location is storable.
inline size_t write_counter_line(counter_line_text &text, int32_t count, const char *location,
                                 bool line_feed_first) {
    char *out = text;
    if (line_feed_first) *out++ = '\n';
    uint32_t left = static_cast<uint32_t>(count);
    for (size_t digit = count_digits; digit-- > 0; left /= 10) out[digit] = static_cast<char>('0' + left % 10);
    out += count_digits;
    *out++ = ' ';
    size_t length = strnlen(location, longest_location);
    memcpy(out, location, length);
    out += length;
    *out++ = '\n';
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// The count field as write_counter_line writes it: 10 digits and a space.
// A line whose field reads otherwise still counts, and is rewritten so.
inline bool is_written_count(const char *piece, size_t length) {
    if (length <= count_digits || piece[count_digits] != ' ') return false;
    for (size_t at = 0; at < count_digits; ++at)
        if (piece[at] < '0' || piece[at] > '9') return false;
    return true;
}

// The count a line holds, read like atol from its start.
// REQUIRES: piece is NUL-terminated.
inline int32_t held_count(const char *piece) { return decimal_value(piece); }

// A comment among the counter lines, as in the script: '#' or ';' after any
// leading white space. It is never a counter line: a visitor could
// otherwise name its text from the 12th character on and have the comment
// rewritten as a count.
inline bool is_comment_line(const char *piece, size_t length) {
    size_t first = 0;
    while (first < length && isspace(static_cast<unsigned char>(piece[first]))) ++first;
    return first < length && (piece[first] == '#' || piece[first] == ';');
}

// The location a counter line holds, from the piece the reader took (one
// line, length bytes): its text from the 12th character, trailing white
// space removed, the text ending at a NUL byte as a C string would; empty
// when the line holds none.
inline std::string_view held_location(const char *piece, size_t length) {
    size_t text = strnlen(piece, length);
    while (text > count_field && isspace(static_cast<unsigned char>(piece[text - 1]))) --text;
    if (text <= count_field) return {};
    return {piece + count_field, text - count_field};
}

// The piece holds the location; a comment line holds none. Inline: the scan
// of a long file asks it of every line that might be the one.
// REQUIRES: location is storable.
inline bool holds_location(const char *piece, size_t length, const char *location, size_t location_length) {
    size_t end = count_field + location_length;
    if (length < end || is_comment_line(piece, length)) return false;
    // Most lines hold another location of another length: the byte where
    // ours would end tells, before any comparing.
    if (length > end && piece[end] != '\0' && !isspace(static_cast<unsigned char>(piece[end])))
        return false;
    return held_location(piece, length) == std::string_view(location, location_length);
}

} // namespace kuv
