// The settings lock (settings_lock.h tells what it keeps apart).
#include "index/settings_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "index/lock.h"
#include "message/message.h"

namespace kuv {

void share_settings(int fd, lock_budget &budget) {
    struct flock record {};
    record.l_type = F_RDLCK;
    record.l_whence = SEEK_SET;
    record.l_start = settings_byte;
    record.l_len = 2; // the settings byte and the edit gate
    static_assert(edit_gate_byte == settings_byte + 1);
    if (wait_for_lock(fd, record, budget) != 0) {
        if (errno == EDEADLK) error_out("Time Out"); // as for a line held too long
        return; // no record locks here: no edit can lock the file either
    }
    record.l_type = F_UNLCK;
    record.l_start = edit_gate_byte;
    record.l_len = 1;
    fcntl(fd, F_SETLK, &record);
}

} // namespace kuv
