// Opening the index file.
#include "index/index_file.h"

#include <cstring>

#include "index/settings_lock.h"
#include "message/message.h"
#include "request/intake.h"

namespace kuv {

FILE *open_index() {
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
    // The one stream of the request (lock.h).
    FILE *file = fopen(name, "r+");
    env.read_only = 0;
    if (!file) {
        file = fopen(name, "r");
        env.read_only = 1;
    }
    if (!file) error_out("Cannot Open Index File \"%s\"", env.index);
    // Every read and write goes straight to the descriptor (pread, pwrite):
    // a stream buffer would only cost a page and the reads that fill it.
    setvbuf(file, nullptr, _IONBF, 0);
    share_settings(fileno(file));
    return file;
}

} // namespace kuv
