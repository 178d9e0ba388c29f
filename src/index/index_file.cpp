// Opening the index file.
#include "index/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "index/settings_lock.h"
#include "message/message.h"
#include "request/intake.h"

namespace kuv {

namespace {

char path[1024];

// kuv-check --edit replaces the file by renaming a new one over it, under a
// lock on the whole old file. A hit that opened the old file just before
// gets its settings lock only after the rename: the file it holds is then
// linked nowhere (or emptied, where a network file system's client still
// shows it linked), and the hit opens the path again. An edit follows
// another only after its editor has run, so a few tries always suffice.
constexpr int most_opens = 4;

bool replaced(int fd) {
    struct stat facts {};
    return fstat(fd, &facts) == 0 && (facts.st_nlink == 0 || facts.st_size == 0);
}

// The one descriptor of the request (lock.h). Every read and write goes
// straight to it (pread, pwrite): a stream would only add its buffer, a
// page, and the C library's stream bookkeeping.
int open_once(const char *name) {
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

const char *index_file_path() {
    const char *name = env.index_path ? env.index_path : env.index;
    return name[0] == '/' ? name : path;
}

int open_index() {
    const char *name = env.index_path ? env.index_path : env.index;
    if (name[0] != '/') {
        size_t directory = strlen(env.index_dir), length = strlen(name);
        if (directory + 1 + length >= sizeof path) error_out("Index File Name Is Too Long");
        memcpy(path, env.index_dir, directory);
        path[directory] = '/';
        memcpy(path + directory + 1, name, length + 1);
        name = path;
    }
    for (int opens = 1;; ++opens) {
        int fd = open_once(name);
        share_settings(fd);
        if (opens == most_opens || !replaced(fd)) return fd;
        close(fd); // nothing is locked in the old file that we still need
    }
}

} // namespace kuv
