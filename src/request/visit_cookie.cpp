// visit_cookie: reading, judging and writing the reload filter's cookie.
#include "request/visit_cookie.h"

#include <cstdio>
#include <cstring>

namespace kuv {

namespace {

constexpr char cookie_name[] = "kuv_counted";
constexpr size_t tag_digits = 12; // 48 bits in hex
constexpr size_t longest_until = 10; // decimal digits of a minute
constexpr uint64_t tag_mask = (uint64_t{1} << 48) - 1;

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// "tag:until" from text, exactly `length` bytes.
bool read_entry(const char *text, size_t length, visit &entry) {
    if (length < tag_digits + 2 || length > tag_digits + 1 + longest_until ||
        text[tag_digits] != ':')
        return false;
    entry = visit{};
    for (size_t i = 0; i < tag_digits; ++i) {
        int digit = hex_value(text[i]);
        if (digit < 0) return false;
        entry.tag = entry.tag << 4 | static_cast<uint64_t>(digit);
    }
    for (size_t i = tag_digits + 1; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        entry.until = entry.until * 10 + (text[i] - '0');
    }
    return true;
}

// The cookie's value, `length` bytes: one to most_visits entries joined by '.'.
bool read_entries(const char *value, size_t length, visit_list &list) {
    const char *end = value + length;
    for (const char *entry = value;;) {
        const char *dot = static_cast<const char *>(memchr(entry, '.', static_cast<size_t>(end - entry)));
        const char *entry_end = dot ? dot : end;
        if (list.count == most_visits ||
            !read_entry(entry, static_cast<size_t>(entry_end - entry), list.entries[list.count]))
            return false;
        ++list.count;
        if (!dot) return true;
        entry = dot + 1;
    }
}

} // namespace

cookie_state read_visit_cookie(const char *header, visit_list &list) {
    list.count = 0;
    if (!header) return cookie_state::absent;
    if (strlen(header) > longest_cookie_header) return cookie_state::ignored;
    const size_t name_length = sizeof cookie_name - 1;
    for (const char *pair = header; *pair;) {
        while (is_blank(*pair)) ++pair;
        size_t length = strcspn(pair, ";");
        if (length > name_length && strncmp(pair, cookie_name, name_length) == 0 &&
            pair[name_length] == '=') {
            const char *value = pair + name_length + 1;
            size_t value_length = length - name_length - 1;
            while (value_length > 0 && is_blank(value[value_length - 1])) --value_length;
            if (read_entries(value, value_length, list)) return cookie_state::read;
            list.count = 0;
            return cookie_state::ignored;
        }
        pair += length;
        if (*pair == ';') ++pair;
    }
    return cookie_state::absent;
}

// ---- The tag: SipHash-2-4 ----
//
// A keyed hash, so that nobody who reads a cookie can tell which pages it
// lists by hashing page names they guess; what the key is made of, and what
// it keeps from whom, is said where index/visit_filter.cpp makes it.

namespace {

uint64_t rotate(uint64_t value, int bits) { return value << bits | value >> (64 - bits); }

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = rotate(v1, 13); v1 ^= v0; v0 = rotate(v0, 32);
        v2 += v3; v3 = rotate(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotate(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotate(v1, 17); v1 ^= v2; v2 = rotate(v2, 32);
    }
    void absorb(uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

// Feeds bytes to the hash eight at a time, little-endian, as SipHash reads them.
struct sip_feeder {
    sip_state state;
    uint64_t word = 0;
    uint64_t total = 0;

    void add(const char *bytes, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (total % 8));
            if (++total % 8 == 0) {
                state.absorb(word);
                word = 0;
            }
        }
    }
    uint64_t finish() {
        state.absorb(word | total << 56);
        state.v2 ^= 0xFF;
        for (int i = 0; i < 4; ++i) state.round();
        return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
    }
};

} // namespace

uint64_t visit_tag(const visit_key &key, const char *index, const char *location) {
    sip_feeder feeder{{key.first ^ 0x736f6d6570736575, key.second ^ 0x646f72616e646f6d,
                       key.first ^ 0x6c7967656e657261, key.second ^ 0x7465646279746573}};
    feeder.add(index, strlen(index) + 1); // with its NUL: the name ends there
    feeder.add(location, strlen(location));
    return feeder.finish() & tag_mask;
}

// ---- The window ----

const visit *find_visit(const visit_list &list, uint64_t tag) {
    for (int i = 0; i < list.count; ++i)
        if (list.entries[i].tag == tag) return &list.entries[i];
    return nullptr;
}

bool within_window(const visit &entry, int64_t now_minute, int repeat) {
    return now_minute < entry.until && entry.until <= now_minute + repeat + 1;
}

// A window runs from the minute of the hit through `repeat` whole minutes
// after it: between repeat and repeat + 1 minutes long.
void add_visit(visit_list &list, uint64_t tag, int64_t now_seconds, int repeat) {
    int64_t now_minute = now_seconds / 60;
    int kept = 0;
    for (int i = 0; i < list.count; ++i) {
        const visit &entry = list.entries[i];
        if (entry.tag != tag && within_window(entry, now_minute, longest_repeat))
            list.entries[kept++] = entry;
    }
    if (kept == most_visits) {
        memmove(list.entries, list.entries + 1, sizeof(visit) * (most_visits - 1));
        --kept;
    }
    list.entries[kept++] = visit{tag, now_minute + repeat + 1};
    list.count = kept;
}

namespace {

bool usable_path(const char *path) {
    if (!path || path[0] != '/') return false;
    for (const char *at = path; *at; ++at) {
        unsigned char ch = static_cast<unsigned char>(*at);
        if (ch <= 0x20 || ch >= 0x7F || ch == ';' || ch == ',') return false;
    }
    return true;
}

} // namespace

bool visit_cookie_line(const visit_list &list, const char *path, int64_t now_seconds, char *out,
                       size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    if (!usable_path(path)) return false;
    int64_t longest = 0;
    size_t length = static_cast<size_t>(snprintf(out, size, "Set-Cookie: %s=", cookie_name));
    for (int i = 0; i < list.count && length < size; ++i) {
        const visit &entry = list.entries[i];
        if (entry.until * 60 - now_seconds > longest) longest = entry.until * 60 - now_seconds;
        length += static_cast<size_t>(snprintf(out + length, size - length, "%s%012llx:%lld",
                                               i == 0 ? "" : ".",
                                               static_cast<unsigned long long>(entry.tag),
                                               static_cast<long long>(entry.until)));
    }
    if (length < size)
        length += static_cast<size_t>(snprintf(out + length, size - length,
                                               "; Path=%s; Max-Age=%lld; HttpOnly; SameSite=Lax\n",
                                               path, static_cast<long long>(longest)));
    if (length < size) return true;
    out[0] = '\0';
    return false;
}

} // namespace kuv
