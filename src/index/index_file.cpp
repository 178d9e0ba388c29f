// Opening the index file.
#include "index/index_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "index/edit_journal.h"
#include "index/lines.h"
#include "index/lock.h"
#include "index/settings_lock.h"
#include "message/message.h"
#include "request/intake.h"

namespace kuv {

namespace {

// A file marked by an edit that was cut short (edit_journal.h) is finished
// by the first hit that sees it: it lets go of the file, takes the whole of
// it, so that no other hit reads it meanwhile, finishes the edit unless
// another hit has done so first, and gives the file back. A dry run (a tool
// that only looks) changes nothing and says so.
void finish_interrupted_edit(const cgi_env &env, const char *name, counter_store &store) {
    if (env.dry_run) error_out("Unfinished Edit Of Index File");
    int fd = open(name, O_RDWR);
    if (fd < 0) error_out("Unfinished Edit Of Index File");
    store.fd = fd;
    lock_range(fd, 0, 0, store.budget);
    char head[edit_mark.size()];
    if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        edit_marked(std::string_view(head, sizeof head)) && finish_edit(fd, name))
        error_out("Unfinished Edit Of Index File");
    close(fd); // gives the lock back once the writes are out (lock.h)
    store.fd = -1;
}

// The first open finds the mark, the second the file whole; a file that
// stays marked after that gets its message from the script.
constexpr int most_opens = 3;

// The one descriptor of the request (lock.h). Every read and write goes
// straight to it (pread, pwrite): a stream would only add its buffer, a
// page, and the C library's stream bookkeeping.
int open_once(cgi_env &env, const char *name) {
    int fd = open(name, O_RDWR);
    env.read_only = 0;
    if (fd < 0) {
        fd = open(name, O_RDONLY);
        env.read_only = 1;
    }
    if (fd < 0) error_out("Cannot Open Index File \"%s\"", env.index);
    return fd;
}

} // namespace

const char *index_file_path(const cgi_env &env, const counter_store &store) {
    const char *name = env.index_path ? env.index_path : env.index;
    return name[0] == '/' ? name : store.path;
}

void open_index(cgi_env &env, counter_store &store) {
    const char *name = env.index_path ? env.index_path : env.index;
    char *path = store.path;
    if (name[0] != '/') {
        size_t directory = strlen(env.index_dir), length = strlen(name);
        if (directory + 1 + length >= sizeof store.path) error_out("Index File Name Is Too Long");
        memcpy(path, env.index_dir, directory);
        path[directory] = '/';
        memcpy(path + directory + 1, name, length + 1);
        name = path;
    }
    for (int opens = 1;; ++opens) {
        int fd = open_once(env, name);
        store.fd = fd;
        share_settings(fd, store.budget);
        // The script is read from this chunk: the look costs no read.
        line_reader &reader = *store.reader;
        if (opens == most_opens || !prime_script(reader, fd) ||
            !edit_marked(std::string_view(reader.chunk, reader.filled)))
            return;
        close(fd);
        store.fd = -1;
        finish_interrupted_edit(env, name, store);
    }
}

} // namespace kuv
