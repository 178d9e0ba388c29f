// Opening the index file.
#include "index/index_file.h"

#include <fcntl.h>

#include <cstring>

#include "index/settings_lock.h"
#include "message/message.h"
#include "request/intake.h"

namespace kuv {

namespace {
const char *opened_path = nullptr;
} // namespace

const char *index_file_path() { return opened_path; }

int open_index() {
    static char path[1024];
    const char *name = env.index_path ? env.index_path : env.index;
    if (name[0] != '/') {
        size_t directory = strlen(env.index_dir), length = strlen(name);
        if (directory + 1 + length >= sizeof path) error_out("Index File Name Is Too Long");
        memcpy(path, env.index_dir, directory);
        path[directory] = '/';
        memcpy(path + directory + 1, name, length + 1);
        name = path;
    }
    opened_path = name;
    // The one descriptor of the request (lock.h). Every read and write goes
    // straight to it (pread, pwrite): a stream would only add its buffer, a
    // page, and the C library's stream bookkeeping.
    int fd = open(name, O_RDWR);
    env.read_only = 0;
    if (fd < 0) {
        fd = open(name, O_RDONLY);
        env.read_only = 1;
    }
    if (fd < 0) error_out("Cannot Open Index File \"%s\"", env.index);
    share_settings(fd);
    return fd;
}

} // namespace kuv
