// visit_cookie: reading, judging and writing the reload filter's cookies.
#include "request/visit_cookie.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kuv {

namespace {

constexpr char cookie_prefix[] = "kuv_";
constexpr char old_cookie_name[] = "kuv_counted";
constexpr size_t hex_digits = 12;    // 48 bits
constexpr size_t longest_until = 10; // decimal digits of a minute
constexpr uint64_t low_48_bits = (uint64_t{1} << 48) - 1;

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Twelve lower-case hex digits, as we write them.
bool read_hex48(const char *text, uint64_t &value) {
    value = 0;
    for (size_t i = 0; i < hex_digits; ++i) {
        int digit = hex_value(text[i]);
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

// "kuv_NAME=TAG:UNTIL", exactly `length` bytes.
bool read_cookie(const char *text, size_t length, visit &cookie) {
    const size_t name_end = sizeof cookie_prefix - 1 + hex_digits, tag_end = name_end + 1 + hex_digits;
    if (length < tag_end + 2 || length > tag_end + 1 + longest_until || text[name_end] != '=' ||
        text[tag_end] != ':')
        return false;
    if (!read_hex48(text + sizeof cookie_prefix - 1, cookie.name) ||
        !read_hex48(text + name_end + 1, cookie.tag))
        return false;
    cookie.until = 0;
    for (size_t i = tag_end + 1; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        cookie.until = cookie.until * 10 + (text[i] - '0');
    }
    return true;
}

// Into its place by the end of its window, after those that end as late.
void insert_by_end(visit_list &list, const visit &cookie) {
    if (list.count == most_cookies_sent) return;
    int at = list.count;
    while (at > 0 && list.entries[at - 1].until < cookie.until) {
        list.entries[at] = list.entries[at - 1];
        --at;
    }
    list.entries[at] = cookie;
    ++list.count;
}

// One pair of the header, `length` bytes, its blanks cut.
void read_pair(const char *pair, size_t length, visit_list &list) {
    const size_t prefix_length = sizeof cookie_prefix - 1, old_length = sizeof old_cookie_name - 1;
    if (length < prefix_length || strncmp(pair, cookie_prefix, prefix_length) != 0) return;
    if (length > old_length && strncmp(pair, old_cookie_name, old_length) == 0 && pair[old_length] == '=') {
        list.old_cookie = true;
        return;
    }
    visit cookie{};
    if (read_cookie(pair, length, cookie))
        insert_by_end(list, cookie);
    else
        list.malformed = true;
}

} // namespace

cookie_state read_visit_cookies(const char *header, visit_list &list) {
    list.count = 0;
    list.old_cookie = list.malformed = false;
    if (!header) return cookie_state::absent;
    if (strlen(header) > longest_cookie_header) return cookie_state::ignored;
    for (const char *pair = header; *pair;) {
        while (is_blank(*pair)) ++pair;
        size_t length = strcspn(pair, ";"), kept = length;
        while (kept > 0 && is_blank(pair[kept - 1])) --kept;
        read_pair(pair, kept, list);
        pair += length;
        if (*pair == ';') ++pair;
    }
    if (list.count > 0) return cookie_state::read;
    return list.old_cookie || list.malformed ? cookie_state::ignored : cookie_state::absent;
}

// ---- The tag: SipHash-2-4 ----
//
// A keyed hash, so that nobody who reads a cookie can tell which page it
// stands for by hashing page names they guess with the cookie's name; what
// the key is made of, and what it keeps from whom, is said where
// index/visit_filter.cpp makes it. The message is the index file's name
// with its NUL, the cookie's name in six bytes and the location: each part
// ends where the next begins.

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

uint64_t visit_tag(const visit_key &key, uint64_t name, const char *index, const char *location) {
    sip_feeder feeder{{key.first ^ 0x736f6d6570736575, key.second ^ 0x646f72616e646f6d,
                       key.first ^ 0x6c7967656e657261, key.second ^ 0x7465646279746573}};
    feeder.add(index, strlen(index) + 1); // with its NUL: the name ends there
    char name_bytes[6];                   // little-endian, as the hash reads words
    for (int i = 0; i < 6; ++i) name_bytes[i] = static_cast<char>(name >> (8 * i));
    feeder.add(name_bytes, sizeof name_bytes);
    feeder.add(location, strlen(location));
    return feeder.finish() & low_48_bits;
}

// ---- The window ----

const visit *find_visit(const visit_list &list, const visit_key &key, const char *index,
                        const char *location) {
    for (int i = 0; i < list.count && i < most_visits; ++i)
        if (list.entries[i].tag == visit_tag(key, list.entries[i].name, index, location))
            return &list.entries[i];
    return nullptr;
}

bool within_window(const visit &entry, int64_t now_minute, int repeat) {
    return now_minute < entry.until && entry.until <= now_minute + repeat + 1;
}

// Between repeat and repeat + 1 minutes long.
int64_t window_end(int64_t now_seconds, int repeat) { return now_seconds / 60 + repeat + 1; }

random_hook random_bytes = getentropy;

bool new_visit_name(uint64_t &name) {
    unsigned char bytes[6];
    if (random_bytes(bytes, sizeof bytes) != 0) return false;
    name = 0;
    for (unsigned char byte : bytes) name = name << 8 | byte;
    return true;
}

// ---- The header lines ----

namespace {

bool usable_path(const char *path) {
    if (!path || path[0] != '/') return false;
    for (const char *at = path; *at; ++at) {
        unsigned char ch = static_cast<unsigned char>(*at);
        if (ch <= 0x20 || ch >= 0x7F || ch == ';' || ch == ',') return false;
    }
    return true;
}

// Lines appended to a buffer of size bytes, each whole or not at all.
struct line_buffer {
    char *out;
    size_t size, length = 0;

    bool add(int written) {
        if (written < 0 || static_cast<size_t>(written) >= size - length) {
            out[length] = '\0';
            return false;
        }
        length += static_cast<size_t>(written);
        return true;
    }
    bool add_expiry(const char *name, const char *path) {
        return add(snprintf(out + length, size - length, "Set-Cookie: %s=; Path=%s; Max-Age=0\n", name,
                            path));
    }
};

// The cookies of sent that go, latest end first: those other than mine's
// whose windows end first, while more than most_visits would stay.
int first_to_expire(const visit_list &sent, uint64_t mine) {
    int others = 0;
    for (int i = 0; i < sent.count; ++i) others += sent.entries[i].name != mine;
    int to_expire = others - (most_visits - 1), at = sent.count;
    while (to_expire > 0 && at > 0)
        if (sent.entries[--at].name != mine) --to_expire;
    return at;
}

} // namespace

bool visit_cookie_lines(const visit_list &sent, const visit &mine, const char *path,
                        int64_t now_seconds, char *out, size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    if (!usable_path(path)) return false;
    line_buffer lines{out, size};
    if (!lines.add(snprintf(out, size,
                            "Set-Cookie: %s%012llx=%012llx:%lld; Path=%s; Max-Age=%lld; HttpOnly; "
                            "SameSite=Lax\n",
                            cookie_prefix, static_cast<unsigned long long>(mine.name),
                            static_cast<unsigned long long>(mine.tag),
                            static_cast<long long>(mine.until), path,
                            static_cast<long long>(mine.until * 60 - now_seconds))))
        return false;
    if (sent.old_cookie) lines.add_expiry(old_cookie_name, path);
    for (int i = first_to_expire(sent, mine.name); i < sent.count; ++i) {
        if (sent.entries[i].name == mine.name) continue;
        char name[sizeof cookie_prefix + hex_digits];
        snprintf(name, sizeof name, "%s%012llx", cookie_prefix,
                 static_cast<unsigned long long>(sent.entries[i].name));
        lines.add_expiry(name, path);
    }
    return true;
}

} // namespace kuv
