// JSON text: the string escaper and the badge.
#include "http/json.h"

#include <cstring>

namespace kuv {

namespace {

// The forms of a UTF-8 sequence (RFC 3629): the range of its first byte,
// its length, and the range of its second byte; any further byte lies in
// 0x80..0xBF. The narrow second ranges shut out overlong forms, the UTF-16
// surrogates and what lies past U+10FFFF.
struct utf8_form {
    unsigned char first_low, first_high;
    size_t length;
    unsigned char second_low, second_high;
};
constexpr utf8_form utf8_forms[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// A byte as \u00XX, in lower-case hex.
void escaped_byte(sink &out, unsigned char byte) {
    constexpr char hex[] = "0123456789abcdef";
    char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
    out.write(escape, sizeof escape);
}

void key_save(sink &out, const char *key, const char *value) {
    out.put(',');
    json_string_save(out, key, strlen(key));
    out.put(':');
    json_string_save(out, value, strlen(value));
}

} // namespace

size_t utf8_length(const char *text, size_t length, size_t at) {
    auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    for (const utf8_form &form : utf8_forms) {
        if (byte(at) < form.first_low || byte(at) > form.first_high) continue;
        if (length - at < form.length || byte(at + 1) < form.second_low || byte(at + 1) > form.second_high)
            return 0;
        for (size_t next = 2; next < form.length; ++next)
            if ((byte(at + next) & 0xC0) != 0x80) return 0;
        return form.length;
    }
    return 0;
}

void json_string_save(sink &out, const char *text, size_t length) {
    out.put('"');
    for (size_t at = 0; at < length;) {
        unsigned char byte = static_cast<unsigned char>(text[at]);
        size_t run = byte < 0x20 ? 0 : byte < 0x80 ? 1 : utf8_length(text, length, at);
        if (run == 0) {
            escaped_byte(out, byte);
            ++at;
            continue;
        }
        if (byte == '"' || byte == '\\') out.put('\\');
        out.write(text + at, run);
        at += run;
    }
    out.put('"');
}

void badge_save(sink &out, const char *label, const char *message, const char *color, bool is_error) {
    out.put_text("{\"schemaVersion\":1");
    key_save(out, "label", label);
    key_save(out, "message", message);
    key_save(out, "color", color);
    if (is_error) out.put_text(",\"isError\":true");
    out.put_text("}\n");
}

} // namespace kuv
