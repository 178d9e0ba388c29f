// The counter-line format, for the program that counts and for kuv-check.
//
// A counter line, one per location, after the script's COUNTer line:
//
//   0000000041 /top\n
//   |________| ||___ the location, exactly as in gcontrol.location
//   count      | (the line's text from its 12th character, trailing white
//   "%010d"    | space removed, is what identifies the line)
//              one space
//
// A count never leaves 0..2147483647, so the field is always 10 digits and a
// rewritten line keeps its length: lines never move, which is why the scan
// may run without a lock. Hand-written lines count too; their count is read
// like atol from the line's start.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "index/lines.h"

namespace kuv {

constexpr size_t count_field = 11; // "%010d "
// The whole line, with its line feed, must fit one 1023-byte piece.
constexpr size_t longest_location = line_size - 1 - count_field - 1;

// A location the scan can find again: not empty, at most longest_location
// bytes, no line feed or carriage return, no trailing white space.
bool storable(const char *location);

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

// The piece holds the location; a comment line holds none. Inline: the scan of a long file asks it of
// every line that might be the one.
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
