// lock_tool: a record lock on a file, from the shell, for the tests on a
// shared volume (tests/shared_test.sh), where the locks are the volume's
// and not this kernel's.
//
//   kuv_lock_tool hold FILE START LENGTH r|w
//       takes a read (r) or write (w) lock on LENGTH bytes from START (0:
//       to the end and beyond) without waiting, says "held" on standard
//       output, and keeps it until standard input ends (60 s at most);
//       exit status 1 when the lock is taken by someone else
//   kuv_lock_tool probe FILE START LENGTH r|w
//       asks whether that lock could be taken now (F_GETLK), taking
//       nothing: exit status 0 and "free", or 1 and the pid that holds a
//       lock in the way
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
    fprintf(stderr, "usage: kuv_lock_tool hold|probe FILE START LENGTH r|w\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6 || (strcmp(argv[5], "r") != 0 && strcmp(argv[5], "w") != 0)) return usage();
    bool hold = strcmp(argv[1], "hold") == 0;
    if (!hold && strcmp(argv[1], "probe") != 0) return usage();
    int fd = open(argv[2], O_RDWR);
    if (fd < 0) {
        perror(argv[2]);
        return 2;
    }
    struct flock record {};
    record.l_type = argv[5][0] == 'r' ? F_RDLCK : F_WRLCK;
    record.l_whence = SEEK_SET;
    record.l_start = atoll(argv[3]);
    record.l_len = atoll(argv[4]);
    if (!hold) {
        if (fcntl(fd, F_GETLK, &record) != 0) {
            perror("F_GETLK");
            return 2;
        }
        if (record.l_type == F_UNLCK) {
            puts("free");
            return 0;
        }
        printf("%d\n", static_cast<int>(record.l_pid));
        return 1;
    }
    if (fcntl(fd, F_SETLK, &record) != 0) return 1;
    puts("held");
    fflush(stdout);
    alarm(60);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}
