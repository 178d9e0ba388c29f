// JSON text: the string escaper, and the badge that a badge service such as
// shields.io draws from (its "endpoint" schema).
//
// The badge is one object on one line, its keys always in this order:
//
//   {"schemaVersion":1,"label":"hits","message":"1234","color":"blue"}
//   {"schemaVersion":1,"label":"hits","message":"...","color":"red","isError":true}
//
// kuv.cgi writes it in place of a picture where the site owner's index file
// asks for JSON (JSON yes, or JSON allow and the query's JSON=yes); kuv-check
// --export --json writes its strings with the same escaper.
#pragma once

#include <cstddef>

#include "http/sink.h"

namespace kuv {

// The length of the UTF-8 sequence (RFC 3629) that begins at text[at], 0
// when none does: an overlong form, a UTF-16 surrogate, a code point past
// U+10FFFF or a sequence cut short by the end are none.
// REQUIRES: at < length.
size_t utf8_length(const char *text, size_t length, size_t at);

// Writes text[0..length) to out as a JSON string, its quotes included: a
// quote and a backslash each after a backslash, each control byte (below 0x20)
// as \u00XX, a UTF-8 sequence as it is, and any other byte as \u00XX, its
// Latin-1 reading, so that what is written is always valid UTF-8 and valid
// JSON whatever bytes text holds. Allocates nothing: the failure exit
// writes with it.
void json_string_save(sink &out, const char *text, size_t length);

// Writes the badge above to out, then a line feed: label, message and color
// as JSON strings, and "isError":true when is_error.
void badge_save(sink &out, const char *label, const char *message, const char *color, bool is_error);

} // namespace kuv
