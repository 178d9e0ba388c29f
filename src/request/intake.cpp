// Request intake.
//
// A request's parameters arrive in three waves: intake reads the CGI
// environment and cuts the query into pairs (applying Help, INDex, Mode and
// DENsity at once, since they must act before the index file is read); the
// index file's script then applies its settings through set_control; last,
// get_param applies the remaining query pairs under the script's restriction
// level.
#include "request/intake.h"

#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "message/message.h"
#include "request/numbers.h"
#include "request/report.h"
#include "request/settings.h"
#include "request/tags.h"

namespace kuv {

const char *const qname = "Query String";

// Each block of the request's memory begins with the link to the block
// allocated before it.
struct memory_block {
    memory_block *before;
    alignas(std::max_align_t) unsigned char bytes[1];
};

void *request_alloc(request_memory &memory, size_t bytes, const char *who) {
    void *room = malloc(offsetof(memory_block, bytes) + bytes);
    if (!room) error_out("%s: Cannot Allocate Memory", who);
    memory_block *block = static_cast<memory_block *>(room);
    block->before = memory.last;
    memory.last = block;
    return block->bytes;
}

void release_request_memory(request_memory &memory) {
    while (memory.last) {
        memory_block *before = memory.last->before;
        free(memory.last);
        memory.last = before;
    }
}

char *new_str(request_memory &memory, const char *text) {
    if (!text) text = "";
    size_t length = strlen(text);
    char *copy = static_cast<char *>(request_alloc(memory, length + 1, "new_str"));
    memcpy(copy, text, length + 1);
    return copy;
}

static bool is_hex(char ch) { return isxdigit(static_cast<unsigned char>(ch)) != 0; }

void decode_qstr(char *text) {
    char *out = text;
    for (const char *in = text; *in; ++out) {
        if (*in == '+') {
            *out = ' ';
            ++in;
        } else if (*in == '%' && is_hex(in[1]) && is_hex(in[2])) {
            *out = static_cast<char>(16 * xtoi(in[1]) + xtoi(in[2]));
            in += 3;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

static bool is_set(const char *text) { return text && *text; }

namespace {

// The CGI variables a request reads (null when not set).
struct cgi_variables {
    const char *request_method, *query_string, *http_referer, *remote_host, *http_user_agent,
        *remote_addr, *script_name, *http_cookie, *path_info, *path_translated;
};

struct variable_name {
    std::string_view name;
    const char *cgi_variables::*value;
};

constexpr variable_name variable_names[] = {
    {"REQUEST_METHOD", &cgi_variables::request_method},
    {"QUERY_STRING", &cgi_variables::query_string},
    {"HTTP_REFERER", &cgi_variables::http_referer},
    {"REMOTE_HOST", &cgi_variables::remote_host},
    {"HTTP_USER_AGENT", &cgi_variables::http_user_agent},
    {"REMOTE_ADDR", &cgi_variables::remote_addr},
    {"SCRIPT_NAME", &cgi_variables::script_name},
    {"HTTP_COOKIE", &cgi_variables::http_cookie},
    {"PATH_INFO", &cgi_variables::path_info},
    {"PATH_TRANSLATED", &cgi_variables::path_translated},
};

// One pass over the environment, as getenv would find each (the first entry
// of a name counts): a server passes some twenty variables, and a getenv
// per name would read them all ten times. On its own, not inlined: within
// get_environ its inner loop, run some 300 times a hit, lost the registers
// it needs to the request's values.
[[gnu::noinline]] cgi_variables read_cgi_variables(char *const *environment) {
    cgi_variables found{};
    for (char *const *entry = environment; entry && *entry; ++entry) {
        const char *text = *entry;
        for (const variable_name &variable : variable_names) {
            if (text[0] != variable.name[0] || found.*variable.value) continue;
            const size_t length = variable.name.size();
            if (strncmp(text, variable.name.data(), length) == 0 && text[length] == '=') {
                found.*variable.value = text + length + 1;
                break;
            }
        }
    }
    return found;
}

} // namespace

request_source process_request() { return {environ, nullptr, 0}; }

const char *environment_value(char *const *environment, const char *name) {
    const size_t length = strlen(name);
    for (char *const *entry = environment; entry && *entry; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    return nullptr;
}

// The heap copy of the query text, trailing white space cut.
static char *copy_query(request_memory &memory, const char *text) {
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    char *copy = static_cast<char *>(request_alloc(memory, length + 1, "get_environ"));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The copy of the body's first line with its line feed, as fgets would
// read it into a buffer of 1024 bytes. The buffer lives only in this frame,
// which a GET never enters.
[[gnu::noinline]] static char *copy_body_line(request_memory &memory, const request_source &source) {
    char line[1024];
    if (!source.body) return copy_query(memory, fgets(line, sizeof line, stdin) ? line : "");
    size_t length = 0;
    while (length < source.body_length && length < sizeof line - 1) {
        line[length] = source.body[length];
        if (line[length++] == '\n') break;
    }
    line[length] = '\0';
    return copy_query(memory, line);
}

// The copy of the query text of the request.
static char *query_copy(request_memory &memory, const cgi_variables &cgi, int argc, char **argv,
                        const request_source &source) {
    const char *method = cgi.request_method;
    if (!method) return copy_query(memory, argc >= 2 ? argv[1] : "");
    if (strcmp(method, "GET") == 0) {
        const char *query = cgi.query_string;
        return copy_query(memory, query ? query : "");
    }
    if (strcmp(method, "POST") == 0) {
        // One line of the body; the rest, and CONTENT_LENGTH, are not read.
        return copy_body_line(memory, source);
    }
    error_out("Unknown Request Method \"%s\"", method);
}

// Cuts the text in place at every "&" and the first "=" of each piece. A
// trailing "&" starts no piece: "a&" is one pair, "&" alone one empty pair.
static qstr *make_qstr(request_memory &memory, char *text) {
    if (*text == '\0') return nullptr;
    qstr *first = nullptr, **link = &first;
    for (char *piece = text; piece;) {
        char *amp = strchr(piece, '&');
        if (amp) *amp++ = '\0';
        qstr *pair = static_cast<qstr *>(request_alloc(memory, sizeof(qstr), "make_qstr"));
        pair->name = piece;
        char *equals = strchr(piece, '=');
        if (equals) *equals++ = '\0';
        pair->value = equals ? equals : piece + strlen(piece);
        pair->next = nullptr;
        *link = pair;
        link = &pair->next;
        piece = amp && *amp ? amp : nullptr;
    }
    return first;
}

// The query names a file on the server: only relative names that stay below
// the index directory are taken (no leading "/", no ".." component).
static bool permitted_index(const char *name) {
    if (*name == '/') return false;
    for (const char *part = name; part;) {
        size_t length = strcspn(part, "/");
        if (length == 2 && part[0] == '.' && part[1] == '.') return false;
        part = part[length] ? part + length + 1 : nullptr;
    }
    return true;
}

static void take_query_index(cgi_env &env, const qstr &pair) {
    if (*pair.value == '\0') error_out("%s: \"%s\" TAG Has No VALUE", qname, pair.name);
    if (!permitted_index(pair.value))
        error_out("%s: \"%s\" Is Not A Permitted Index File Name", qname, pair.value);
    env.index = pair.value;
    env.index_path = nullptr;
    env.foreign_index = 0; // below the index directory: the owner's file
}

bool nph_program(int argc, char **argv) {
    const char *program = argc >= 1 && argv[0] ? argv[0] : "";
    const char *slash = strrchr(program, '/');
    return strncmp(slash ? slash + 1 : program, "nph-", 4) == 0;
}

void get_environ(control &settings, cgi_env &env, int argc, char **argv, const request_source &source) {
    env.environment = source.environment;
    const cgi_variables cgi = read_cgi_variables(source.environment);
    env.referer = new_str(*env.memory, cgi.http_referer);
    env.host = new_str(*env.memory, cgi.remote_host);
    env.browser = new_str(*env.memory, cgi.http_user_agent);
    read_client_address(cgi.remote_addr, env.address, env.address6);
    env.script_name = cgi.script_name;
    env.cookie_header = cgi.http_cookie;
    // PATH_INFO makes any file under the document root the index file. It is
    // named by PATH_INFO, never by the server's path, and its reports show
    // no more than the query's would.
    const char *path_info = cgi.path_info, *translated = cgi.path_translated;
    if (is_set(path_info) && is_set(translated)) {
        env.index = new_str(*env.memory, path_info);
        env.index_path = new_str(*env.memory, translated);
        env.foreign_index = 1;
    }

    env.query = make_qstr(*env.memory, query_copy(*env.memory, cgi, argc, argv, source));
    // Help, INDex, Mode and DENsity act before the index file is read,
    // whatever it says; the first failure or Help ends the request.
    for (qstr *pair = env.query; pair; pair = pair->next) {
        decode_qstr(pair->name);
        decode_qstr(pair->value);
        int id = tag_search(pair->name);
        const tag_row &row = tag_of(id);
        if (row.query != query_use::intake) continue;
        switch (row.convert) {
        case conversion::help: help_out(*env.memory);
        case conversion::index_name: take_query_index(env, *pair); break;
        default: set_control(settings, qname, id, pair->value); break;
        }
    }
}

} // namespace kuv
