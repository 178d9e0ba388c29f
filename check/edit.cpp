// kuv-check --edit: the settings edited on a copy, then written in place
// through a journal (index/edit_journal.h) under a lock on the whole file,
// with the counter lines as they stand then. kuv-check --trim-periods
// writes the file the same way, without its old period lines.
//
// The locks (their bytes are named in index/settings_lock.h):
//   the editor byte, from the start: a second --edit of the file is refused
//     while this one waits for its editor, and hits go on counting;
//   the edit gate, then the whole file, for the write alone: new hits wait
//     at the gate, the hits in flight finish first, and none of them counts
//     while the file is rewritten. The gate is closed only briefly at a
//     time: when the whole file stays locked (a hit that hangs, or any
//     process that can read the file holding a lock on it), the edit opens
//     the gate again, waits, and tries anew, so hits go on counting.
// The journal is what makes the write safe against a crash or a power loss:
// a file cut short is marked, and the next hit finishes the edit from the
// journal. The file keeps its inode, so hits that wait for our lock count
// into it when it goes, on a shared volume's other mounts too.
// The index file is opened once, here, and the request code (the check)
// runs only on a copy, in a child process: closing any other descriptor of
// the file would drop our locks (index/lock.h).
#include "edit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "index/edit_journal.h"
#include "index/lines.h"
#include "index/lock.h"
#include "index/settings_lock.h"
#include "counts.h"
#include "index/counter_line.h"
#include "index/store.h"
#include "request/period.h"
#include "request/tags.h"

namespace kuv {
namespace {

constexpr int exit_written = 0, exit_script_error = 1, exit_not_written = 2;
// Hits hold their locks for microseconds: this only ends a wait on a
// process that hangs, or holds a lock on purpose.
constexpr int64_t longest_lock_wait_ms = 30000;
// How long one round keeps the gate closed, and so how long a new hit may
// wait at it, well within a hit's budget; and the pauses between rounds,
// during which hits pass freely.
constexpr int64_t gate_closed_ms = 500;
constexpr int64_t first_pause_ms = 100, longest_pause_ms = 2000;

// Why nothing is written; edit_settings says it on standard error.
struct not_written {
    std::string reason;
    const char *state = "nothing written"; // what the file holds now
};

[[noreturn]] void refuse(const std::string &reason) { throw not_written{reason}; }

std::string error_text(int error) { return strerror(error); }

// ---- The file's bytes ----

std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) refuse("cannot read it: " + error_text(errno));
        if (got == 0) return text;
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

bool write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t written = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse("cannot read " + path + ": " + error_text(errno));
    std::string text = read_all(fd);
    close(fd);
    return text;
}

void write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write_all(fd, text);
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written) refuse("cannot write " + path + ": " + error_text(errno));
}

// Where the script's COUNTer line stands, reading lines in pieces as the
// counter's reader does (index/lines.h): the first piece that is a COUNTer
// tag line. In a script that checks out it is the top-level one, for a
// COUNTer tag anywhere else is an error.
struct counter_line_place {
    bool found = false;
    size_t offset = 0, length = 0;
    int line = 0; // its number, the header being line 1
};

counter_line_place find_counter_line(const std::string &text) {
    counter_line_place place;
    for (size_t offset = 0; offset < text.size();) {
        size_t feed = text.find('\n', offset);
        size_t rest = (feed == std::string::npos ? text.size() : feed + 1) - offset;
        size_t length = std::min(rest, longest_piece);
        char piece[line_size];
        memcpy(piece, text.data() + offset, length);
        piece[length] = '\0';
        ++place.line;
        char *word = clip(piece);
        if (word[0] == '=') {
            get_subtag(word + 1);
            if (tag_search(word + 1) == TAG_COUNTER) {
                place.found = true;
                place.offset = offset;
                place.length = length;
                return place;
            }
        }
        offset += length;
    }
    return place;
}

// ---- The locks ----

// Takes the editor byte, or refuses naming the process that holds it.
void hold_editor_byte(int fd) {
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    record.l_start = editor_byte;
    record.l_len = 1;
    if (fcntl(fd, F_SETLK, &record) == 0) return;
    if (errno != EACCES && errno != EAGAIN) refuse("cannot lock it: " + error_text(errno));
    std::string holder;
    if (fcntl(fd, F_GETLK, &record) == 0 && record.l_type != F_UNLCK)
        holder = " (process " + std::to_string(record.l_pid) + ")";
    refuse("another kuv-check --edit" + holder +
           " is editing its settings; try again when that edit is done");
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct flock write_lock_on(off_t start, off_t length) {
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    record.l_start = start;
    record.l_len = length;
    return record;
}

void release(int fd, off_t start, off_t length) {
    struct flock record = write_lock_on(start, length);
    record.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &record);
}

// Waits at most budget_ms for a write lock on [start, start + length), 0
// meaning to the end of the file and beyond; false when it stayed busy.
bool take_within(int fd, off_t start, off_t length, int64_t budget_ms) {
    struct flock record = write_lock_on(start, length);
    if (wait_for_lock_for(fd, record, std::max<int64_t>(budget_ms, 1)) == 0) return true;
    if (errno != EDEADLK) refuse("cannot lock it: " + error_text(errno));
    return false;
}

// Who holds a lock on the file that ours would wait for: " by process N",
// or "" when the lock has gone meanwhile (or the file system cannot say).
std::string lock_holder(int fd) {
    struct flock record = write_lock_on(0, 0);
    if (fcntl(fd, F_GETLK, &record) != 0 || record.l_type == F_UNLCK) return "";
    return " by process " + std::to_string(record.l_pid);
}

// Closes the gate and takes the whole file, in rounds that each keep the
// gate closed for gate_closed_ms at most, with growing pauses between
// them; refuses, naming the holder, after longest_lock_wait_ms.
//
// With the gate and the editor byte held, the rest of the file is taken in
// the two pieces that overlap neither: the settings byte, which waits for
// the hits already in, then everything after the editor byte. A wait for a
// range that overlaps a lock of our own must not happen: GlusterFS merges
// the waiting request with the lock it overlaps, so the gate would open for
// as long as we wait, new hits would keep coming in, and on a busy site the
// edit would never get the file.
// REQUIRES: the editor byte is held.
void hold_whole_file(int fd) {
    static_assert(settings_byte + 1 == edit_gate_byte && edit_gate_byte + 1 == editor_byte);
    int64_t deadline = now_ms() + longest_lock_wait_ms;
    for (int64_t pause = first_pause_ms;; pause = std::min(2 * pause, longest_pause_ms)) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        if (take_within(fd, edit_gate_byte, 1, std::min(left, gate_closed_ms))) {
            int64_t round_end = std::min(deadline, now_ms() + gate_closed_ms);
            if (take_within(fd, settings_byte, 1, round_end - now_ms()) &&
                take_within(fd, editor_byte + 1, 0, round_end - now_ms()))
                return;
            release(fd, settings_byte, 2); // the settings byte, if we got it, and the gate
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(deadline - now_ms(), 0, pause)));
    }
    refuse("it stayed locked for " + std::to_string(longest_lock_wait_ms / 1000) + " s" + lock_holder(fd) +
           " (a hit holds its lock for a moment: that process hangs, or holds it on purpose)");
}

// ---- The editor and the check ----

std::string editor_command() {
    for (const char *name : {"VISUAL", "EDITOR"}) {
        const char *value = getenv(name);
        if (value && *value) return value;
    }
    return "vi";
}

// Waits for a child; its exit status, or -1 when a signal ended it.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the editor as a shell runs it ("emacs -nw", say) on path. Like
// system(), ignores the terminal's interrupt meanwhile: it is the editor's.
int run_editor(const std::string &editor, const std::string &path) {
    struct sigaction ignore {}, saved_interrupt {}, saved_quit {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &saved_interrupt);
    sigaction(SIGQUIT, &ignore, &saved_quit);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &saved_interrupt, nullptr);
        sigaction(SIGQUIT, &saved_quit, nullptr);
        std::string command = editor + " \"$1\"";
        execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = pid < 0 ? -1 : wait_for(pid);
    sigaction(SIGINT, &saved_interrupt, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
    return status;
}

// The check, in a child: it opens only the copy, and though the request
// code keeps its state in the request it runs, the check sets kuv-check's
// own (the variables of the request in this process's environment, the
// seams, what it follows of the request) and may end with exit(); none of
// it reaches the edit, which holds the index file's locks meanwhile.
int run_check(script_check check, const std::string &path, const char *shown_path) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) refuse("cannot start the check: " + error_text(errno));
    if (pid == 0) {
        int status = check(path.c_str(), shown_path);
        fflush(nullptr);
        _exit(status);
    }
    int status = wait_for(pid);
    return status < 0 ? exit_not_written : status;
}

// A fresh directory for the editor's copy (dir/NAME, the index file's own
// name, so the editor shows it) and the checked file (dir/check/NAME: the
// same name, which messages and INDex conditions see). Removed when done,
// but for the editor's copy when it is kept.
struct scratch_files {
    std::string dir, edit_path, check_path;
    bool keep_edit = false;

    explicit scratch_files(const std::string &name) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuv-edit.XXXXXX";
        if (!mkdtemp(pattern.data())) refuse("cannot make a directory in " + pattern + ": " + error_text(errno));
        dir = pattern;
        edit_path = dir + "/" + name;
        check_path = dir + "/check/" + name;
        if (mkdir((dir + "/check").c_str(), 0700) != 0) refuse("cannot make " + dir + "/check: " + error_text(errno));
    }
    ~scratch_files() {
        unlink(check_path.c_str());
        rmdir((dir + "/check").c_str());
        if (keep_edit) return;
        unlink(edit_path.c_str());
        rmdir(dir.c_str());
    }
    scratch_files(const scratch_files &) = delete;
    scratch_files &operator=(const scratch_files &) = delete;
};

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- The write ----

// The journal goes beside the file: its directory must take a new file.
// Refused before the editor runs, so that no edit is made in vain.
void check_journal_place(const char *index_file) {
    journal_name directory;
    if (!journal_path(index_file, directory)) refuse("cannot find where it lies: " + error_text(errno));
    char *slash = strrchr(directory, '/'); // a real path: there is one
    slash[slash == directory ? 1 : 0] = '\0';
    if (access(directory, W_OK | X_OK) != 0) {
        std::string reason = "its edit is written through a journal beside it, and ";
        reason.append(directory).append(" cannot be written: ").append(error_text(errno));
        refuse(reason);
    }
}

// The open file is still the one named path.
void refuse_replaced(int fd, const char *path) {
    struct stat opened {}, named {};
    if (fstat(fd, &opened) != 0 || stat(path, &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        refuse("it was replaced by another file while you edited it");
}

// Writes after over the file in place through the journal
// (index/edit_journal.h), so that a crash or a power loss at any moment
// leaves the old file or the new one, whole. what_waits: what the journal
// holds, for the message of a write that failed after the mark.
// REQUIRES: the lock on the whole file is held.
void write_in_place(int fd, const char *path, const std::string &after, const char *what_waits) {
    // An interrupt from the terminal waits until we are done: the file would
    // be whole either way, but a journal left behind for nothing is untidy.
    sigset_t ending, saved;
    sigemptyset(&ending);
    for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &saved);
    struct unblock {
        sigset_t mask;
        ~unblock() { sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore_mask{saved};
    const char *failed = write_through_journal(fd, path, after);
    if (!failed) return;
    std::string reason = failed + (": " + error_text(errno));
    if (!edit_marked(read_all(fd))) refuse(reason);
    throw not_written{reason, what_waits};
}

// Under the lock on the whole file: the new settings, then the COUNTer line
// and the counter lines as they stand now, written in place.
void write_settings(int fd, const char *path, const std::string &old_settings,
                    const std::string &new_settings) {
    hold_whole_file(fd);
    refuse_replaced(fd, path);
    // No mark can be here: edit() finished any before the editor ran, and
    // only an edit holding the editor byte, as we do, writes one.
    std::string now = read_all(fd);
    if (now.compare(0, old_settings.size(), old_settings) != 0)
        refuse("its settings were changed by someone else while you edited them");
    write_in_place(fd, path, new_settings + now.substr(old_settings.size()),
                   "the new settings are in its journal, and the next hit (or kuv-check --edit) finishes "
                   "writing them");
}

// The editor's result for the settings: the new settings, ending in a line
// feed, or none when it changed nothing; refused when the editor failed.
std::optional<std::string> edited_settings(const std::string &settings, const std::string &path) {
    std::string editor = editor_command();
    write_file(path, settings);
    int status = run_editor(editor, path);
    if (status != 0)
        refuse("the editor (" + editor + ") " +
               (status < 0 ? std::string("was ended by a signal") : "exited with status " + std::to_string(status)));
    std::string edited = read_file(path);
    if (edited == settings) return std::nullopt;
    if (!edited.empty() && edited.back() != '\n') edited += '\n';
    return edited;
}

// The new settings followed by the COUNTer line, checked as a script;
// exit_written when it checks out.
int check_settings(const std::string &edited, const std::string &counter_line,
                   const scratch_files &scratch, const char *index_file, script_check check) {
    counter_line_place stray = find_counter_line(edited);
    if (stray.found) {
        printf("%s(%d): a =COUNTer line belongs below the settings, not among them\n", index_file, stray.line);
        return exit_script_error;
    }
    write_file(scratch.check_path, edited + counter_line);
    int checked = run_check(check, scratch.check_path, index_file);
    return checked == exit_written || checked == exit_script_error ? checked : exit_not_written;
}

// The file as it stands, with an earlier edit that was cut short, and that
// no hit has finished since, finished first. Giving back the whole file
// gives back the editor byte too, so it is taken again.
// REQUIRES: the editor byte is held.
std::string read_finished(int fd, const char *index_file) {
    std::string text = read_all(fd);
    if (!edit_marked(text)) return text;
    hold_whole_file(fd);
    if (finish_edit(fd, index_file))
        refuse("an earlier edit was cut short, and it cannot be finished from its journal");
    release(fd, 0, 0);
    hold_editor_byte(fd);
    return read_all(fd);
}

int edit(int fd, const char *index_file, script_check check) {
    hold_editor_byte(fd);
    check_journal_place(index_file);
    // The editor gets the settings as they are.
    std::string before = read_finished(fd, index_file);
    counter_line_place counter = find_counter_line(before);
    if (!counter.found)
        refuse("it has no =COUNTer line: no hit is counted in it, so edit it with any editor");
    std::string settings = before.substr(0, counter.offset);
    scratch_files scratch(base_name(index_file));
    std::optional<std::string> edited = edited_settings(settings, scratch.edit_path);
    if (!edited) {
        printf("%s: the settings are unchanged; nothing written\n", index_file);
        return exit_written;
    }
    int checked = check_settings(*edited, before.substr(counter.offset, counter.length), scratch,
                                 index_file, check);
    if (checked != exit_written) {
        scratch.keep_edit = true;
        fflush(stdout);
        fprintf(stderr, "kuv-check: %s is unchanged; your edit is kept in %s\n", index_file,
                scratch.edit_path.c_str());
        return checked;
    }
    write_settings(fd, index_file, settings, *edited);
    printf("%s: the new settings are written; the counter lines below them are kept as they stood\n",
           index_file);
    return exit_written;
}

// ---- Taking out the lines of periods that ended ----

// The CSV row (location,period,count) of a counter line of a period that
// ended before the day `before`, as a hit tells counter lines
// (index/counter_line.h); empty for any other line.
std::string ended_period_row(std::string_view line, const char *before) {
    if (line.size() > longest_piece) return ""; // only a line's first piece can count
    char piece[line_size];
    memcpy(piece, line.data(), line.size());
    piece[line.size()] = '\0';
    if (is_comment_line(piece, line.size())) return "";
    period_split split = split_period(held_location(piece, line.size()));
    day_text last;
    if (!period_last_day(split, last) || strcmp(last, before) >= 0) return "";
    return csv_field(split.location) + "," + std::string(split.period) + "," + std::to_string(held_count(piece)) +
           "\n";
}

// The counter lines of text split into those that stay (kept, after the
// script, which stays as it is) and the rows of those taken out.
struct trimmed {
    std::string kept, rows;
    size_t taken = 0;
};

trimmed trim_text(const std::string &text, const char *before) {
    counter_line_place counter = find_counter_line(text);
    if (!counter.found) refuse("it has no =COUNTer line, and so no period lines");
    size_t at = counter.offset + counter.length;
    trimmed result{text.substr(0, at), "", 0};
    while (at < text.size()) {
        size_t feed = text.find('\n', at);
        size_t end = feed == std::string::npos ? text.size() : feed + 1;
        std::string_view line(text.data() + at, end - at);
        std::string row = ended_period_row(line, before);
        if (row.empty()) {
            result.kept.append(line);
        } else {
            result.rows += row;
            ++result.taken;
        }
        at = end;
    }
    return result;
}

// The lines go out before the lock is taken, so that a slow reader of
// standard output never keeps hits waiting: no hit counts into a period
// that has ended, so they stand the same under the lock, which checks it.
int trim(int fd, const char *index_file, const char *before, bool write) {
    hold_editor_byte(fd);
    if (write) check_journal_place(index_file);
    trimmed planned = trim_text(read_finished(fd, index_file), before);
    fputs("location,period,count\n", stdout);
    fwrite(planned.rows.data(), 1, planned.rows.size(), stdout);
    if (fflush(stdout) != 0 || ferror(stdout))
        refuse("cannot write the lines to take out to standard output: " + error_text(errno));
    std::string lines = std::to_string(planned.taken) + (planned.taken == 1 ? " period line" : " period lines");
    if (!write) {
        fprintf(stderr,
                "kuv-check: %s: a dry run: would take out %s of periods that ended before %s (listed on "
                "standard output); nothing written (--write writes it)\n",
                index_file, lines.c_str(), before);
        return exit_written;
    }
    if (planned.taken == 0) {
        fprintf(stderr, "kuv-check: %s: no period line of a period that ended before %s; nothing written\n",
                index_file, before);
        return exit_written;
    }
    hold_whole_file(fd);
    refuse_replaced(fd, index_file);
    trimmed now = trim_text(read_all(fd), before);
    if (now.rows != planned.rows)
        refuse("its period lines changed while they were listed (a clock or a TIMEZONE behind?)");
    write_in_place(fd, index_file, now.kept,
                   "the file without them is in its journal, and the next hit (or kuv-check --edit) finishes "
                   "writing it");
    fprintf(stderr, "kuv-check: %s: took out %s of periods that ended before %s; they are on standard output\n",
            index_file, lines.c_str(), before);
    return exit_written;
}

// Opens the file for one of the rewrites above and runs it; what it throws
// is said on standard error.
template <typename Rewrite> int rewrite_file(const char *index_file, Rewrite rewrite) {
    // Past a limit on file size the write must fail, not kill us half way.
    signal(SIGXFSZ, SIG_IGN);
    line_reader reader;
    counter_store store = store_on(open(index_file, O_RDWR | O_CLOEXEC), reader);
    if (store.fd < 0) {
        fprintf(stderr, "kuv-check: cannot open %s for writing: %s\n", index_file, strerror(errno));
        return exit_not_written;
    }
    int status;
    try {
        status = rewrite(store.fd);
    } catch (const not_written &failure) {
        fflush(stdout);
        fprintf(stderr, "kuv-check: %s: %s; %s\n", index_file, failure.reason.c_str(), failure.state);
        status = exit_not_written;
    }
    close_store(store); // drops every lock of ours: waiting hits go on
    return status;
}

} // namespace

int trim_periods(const char *index_file, const char *before, bool write) {
    return rewrite_file(index_file, [&](int fd) { return trim(fd, index_file, before, write); });
}

int edit_settings(const char *index_file, script_check check) {
    return rewrite_file(index_file, [&](int fd) { return edit(fd, index_file, check); });
}

} // namespace kuv
