// Request intake: the CGI environment, the program's name and the query
// text, read once at the start of a request.
#pragma once

#include "request/client_address.h"

namespace kuv {

// One query pair, decoded in place in the heap copy of the query text.
struct qstr {
    char *name;
    char *value; // empty when the pair has no "="
    qstr *next;
};

// The request's memory: what lives as long as one request is allocated
// from it and given back all at once by release_request_memory, which the
// end of a request calls however the request ended, so that a process
// serving request after request does not grow. One per request, owned by
// its driver.
struct memory_block; // a block and the link to the one allocated before it
struct request_memory {
    memory_block *last = nullptr;
};

// The request environment: what intake read of one request, owned by the
// request's driver and handed to the steps that read it.
struct cgi_env {
    int read_only;         // the index file opened for reading only
    const char *index_dir; // where a relative index name is looked up
    const char *index;     // index file name; also the script's source name
    const char *index_path; // the file to open instead of index; null: index
    int foreign_index;     // the index file came through PATH_INFO: anyone who
                           // can place a file under the document root wrote it
    const char *browser, *referer, *host; // never null
    int address[4];        // client IPv4 address; all 0 when absent or IPv6
    ipv6_address address6; // client IPv6 address, when it is one
    qstr *query;           // first pair, null when none
    const char *script_name; // SCRIPT_NAME, null when unset: the cookie's path
    const char *cookie_header; // HTTP_COOKIE, null when unset: read with REPEAT only
    char **environment;    // the request's variables, "NAME=value", ending in a null
    bool dry_run;          // a tool's look at the site (kuv-check): the count reads
                           // without a lock and nothing is written (index/count.h)
    request_memory *memory; // where the request's texts live (a step that only
                            // reads env may still allocate there)
};
struct control; // request/settings.h

extern const char *const qname; // "Query String", source name of the query

// Where a request comes from. A CGI process is started with its request:
// the process's environment and standard input. A process that serves one
// request after another (FastCGI) is handed each one's variables and body.
struct request_source {
    char **environment;       // "NAME=value" entries ending in a null
    const char *body;         // null: the body is standard input
    size_t body_length;
    // The folder of the built-in index file; null: "../kuv_index" from the
    // working directory, as a CGI server starts the program in its folder.
    const char *index_dir = nullptr;
};

// The CGI process's own request: environ and standard input.
request_source process_request();

// The value of the variable name in environment (the first entry of that
// name, as getenv finds it); null when it has none.
const char *environment_value(char *const *environment, const char *name);

// Whether the answer is nph: the program's name (argv[0]) begins with
// "nph-". The driver asks it first, so that every answer of the request, a
// message of the intake's too, has its head.
bool nph_program(int argc, char **argv);

// Request intake: env from the CGI environment and argv[1] (browser, referer, host,
// address; with PATH_INFO, PATH_TRANSLATED as the file to open, named by
// PATH_INFO and foreign; SCRIPT_NAME, HTTP_COOKIE), the
// query text (GET: QUERY_STRING;
// POST: the body's first line, at most 1023 bytes; no REQUEST_METHOD: argv[1]) cut into
// pairs and URL-decoded, and at once the query tags Help (the help listing
// ends the request), INDex and Mode into settings, in pair order. A query INDex must be a
// relative name without a ".." component. Ends the request for an unknown
// method, a refused INDex or Mode value, and Help.
// REQUIRES: env.index_dir and env.index hold the built-in defaults;
// env.memory is set.
void get_environ(control &settings, cgi_env &env, int argc, char **argv, const request_source &source);
void decode_qstr(char *text);    // URL decoding in place ("+", "%XX")
// Allocates from the request's memory; ends the request with "Cannot
// Allocate Memory" (prefixed with who asked) when there is none.
void *request_alloc(request_memory &memory, size_t bytes, const char *who);
void release_request_memory(request_memory &memory);
char *new_str(request_memory &memory, const char *text); // a copy there; null taken as ""

} // namespace kuv
