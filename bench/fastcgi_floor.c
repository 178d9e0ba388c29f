/* The floor of a FastCGI hit: a statically linked C responder that answers
 * every request with a fixed counter answer (the bytes of ANSWER, a header
 * made by fastcgi_bench.sh from one answer of kuv.cgi) and looks at nothing
 * the request says. Its cost is that of the FastCGI exchange itself: accept,
 * read the request's records, write one STDOUT record, its end and
 * END_REQUEST with one write.
 *
 *   fastcgi_floor [WORKERS]     (a listening socket on fd 0)
 *
 * WORKERS processes (default 1) accept on the socket they share; the first
 * is the parent, and the others end with it.
 *
 * A record: version (1), type, request id (2, big-endian), content length
 * (2), padding length, reserved, then content and padding. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

static const unsigned char answer[] = {
#include ANSWER
};

enum { header_size = 8, begin_request = 1, end_request = 3, type_stdin = 5, type_stdout = 6 };
enum { keep_connection_flag = 1 };

/* The reply to request id: STDOUT with the answer, the empty STDOUT that
 * ends the stream, END_REQUEST (status 0, request complete). */
static unsigned char reply[header_size + sizeof answer + 8 + header_size + header_size + 8];
static size_t reply_size;

static size_t put_header(unsigned char *at, int type, unsigned length, unsigned padding) {
    at[0] = 1; /* version */
    at[1] = (unsigned char)type;
    at[2] = at[3] = 0; /* request id, set per request */
    at[4] = (unsigned char)(length >> 8);
    at[5] = (unsigned char)length;
    at[6] = (unsigned char)padding;
    at[7] = 0; /* reserved */
    return header_size;
}

static void make_reply(void) {
    unsigned padding = (8 - sizeof answer % 8) % 8;
    size_t at = put_header(reply, type_stdout, sizeof answer, padding);
    memcpy(reply + at, answer, sizeof answer);
    at += sizeof answer + padding;
    at += put_header(reply + at, type_stdout, 0, 0);
    at += put_header(reply + at, end_request, 8, 0);
    memset(reply + at, 0, 8); /* app status 0, FCGI_REQUEST_COMPLETE, reserved */
    reply_size = at + 8;
}

static void set_request_id(unsigned char high, unsigned char low) {
    size_t at = 0;
    while (at < reply_size) {
        reply[at + 2] = high;
        reply[at + 3] = low;
        at += header_size + ((size_t)reply[at + 4] << 8 | reply[at + 5]) + reply[at + 6];
    }
}

static int write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t wrote = write(fd, data, size);
        if (wrote <= 0) return -1;
        data += wrote;
        size -= (size_t)wrote;
    }
    return 0;
}

/* Serves one connection until the server closes it or asks for no more. */
static void serve(int fd) {
    static unsigned char buffer[1 << 16];
    size_t held = 0;
    int keep = 0;
    for (;;) {
        ssize_t got = read(fd, buffer + held, sizeof buffer - held);
        if (got <= 0) return;
        held += (size_t)got;
        size_t at = 0;
        while (held - at >= header_size) {
            const unsigned char *record = buffer + at;
            size_t length = header_size + ((size_t)record[4] << 8 | record[5]) + record[6];
            if (held - at < length) break;
            if (record[1] == begin_request && length >= header_size + 3)
                keep = record[header_size + 2] & keep_connection_flag;
            if (record[1] == type_stdin && record[4] == 0 && record[5] == 0) {
                set_request_id(record[2], record[3]);
                if (write_all(fd, reply, reply_size) != 0 || !keep) return;
            }
            at += length;
        }
        if (at == 0 && held == sizeof buffer) return; /* a record larger than any server sends */
        memmove(buffer, buffer + at, held - at);
        held -= at;
    }
}

int main(int argc, char **argv) {
    int workers = argc > 1 ? atoi(argv[1]) : 1;
    make_reply();
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < workers; ++i)
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            break;
        }
    for (;;) {
        int fd = accept(0, NULL, NULL);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}
