// What both filters do with their standard streams: how the output block is written, how the
// input is read and waited for, and how a failure ends the program. Every wait is one in the
// kernel; where none can be made, the read or the write fails.
#include "streams.h"

#include <poll.h>
#if __has_include(<sys/epoll.h>)
#include <sys/epoll.h>
#endif
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

char block[block_size];
size_t held;

namespace {

// How many polls in a row may say "ready" while the call made after each still cannot go on,
// before it fails with EAGAIN. A file whose poll cannot wait, as a device without a poll method,
// says "ready" at once every time; a pipe that another reader empties first does so now and
// then. 16 such polls take a few microseconds, and ready pipes and terminals never come near.
constexpr int most_idle_polls = 16;

// Waits in poll, after an EAGAIN, until `fd` is ready for `events` or `timeout` milliseconds
// have passed (-1: no limit); `idle` counts the polls that have said "ready" since the last
// progress. 1 when the call can be made again, 0 when the time ran out, -1 with errno set where
// no wait can be made: poll failed, or has said "ready" too often in vain.
int await(int fd, short events, int timeout, int &idle)
{
    if (idle == most_idle_polls) {
        errno = EAGAIN;
        return -1;
    }
    pollfd ready = {fd, events, 0};
    const int n = poll(&ready, 1, timeout);
    if (n > 0) ++idle;
    return n < 0 && errno == EINTR ? 1 : n;
}

// Writes all `length` bytes to `fd`, after a short or an interrupted write too, and waits where a
// non-blocking descriptor takes nothing now, as a blocking one would. False when a write fails;
// a write that takes nothing of what it is given fails as a full disk does.
bool write_whole(int fd, const char *bytes, size_t length)
{
    int idle = 0;
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n > 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
            idle = 0;
        } else if (n == 0) {
            errno = ENOSPC;
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (await(fd, POLLOUT, -1, idle) < 0) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// A line on standard error, written whole as the output is.
void report(const char *first, const char *second)
{
    char line[512];
    const int n = snprintf(line, sizeof line, "%s%s\n", first, second);
    const size_t length = std::min(static_cast<size_t>(std::max(n, 0)), sizeof line - 1);
    (void)write_whole(STDERR_FILENO, line, length);
}

// A failed write ends the program at once: reading on would meet the same failure, and exit's
// flush and close would fail again or report a second time.
[[noreturn]] void write_failed()
{
    report("write error: ", strerror(errno));
    _exit(2);
}

// Writes out what the block holds.
void write_out()
{
    if (held > 0 && !write_whole(STDOUT_FILENO, block, held)) write_failed();
    held = 0;
}

// A read that failed, or could not wait: flex's own message, on flex's fatal-error path.
[[noreturn]] void read_failed()
{
    fail("input in flex scanner failed");
}

// At exit, the fatal-error path's too: some file systems report a failed write only at the
// close. A standard output closed from the start, with nothing written to it, is no failure.
void close_stdout()
{
    write_out();
    if (close(STDOUT_FILENO) != 0 && errno != EBADF) write_failed();
}

// Where poll cannot tell a sequenced-packet socket's shutdown, an empty packet ends the input as
// a datagram does, rather than being received again for as long as the peer has shut down.
#ifdef POLLRDHUP
constexpr short shut_down = POLLRDHUP;
#else
constexpr short shut_down = 0;
#endif

// What the input is, as set-up tells it, and how far it has been read.
struct Input {
    // Poll tells whether a read would wait. Where it cannot, as for a file, a device without a
    // poll method or an input that fstat cannot tell, the size decides.
    bool poll_tells = false;
    // Once the reads reach it, or after a short read, the next read may wait, as on FUSE, procfs
    // or tracefs, whose files have no true size. 0 where any read may wait.
    off_t size = 0, offset = 0;
    bool short_read = false;
    // A terminal, known from the start: once it hangs up, its reads give 0 and isatty fails.
    bool terminal = false;
    // A socket of records, datagrams or sequenced packets, or one whose type cannot be told: a
    // read gets one record and drops what does not fit.
    bool records = false;
    // A sequenced-packet socket, whose end is its peer's close or shutdown: an empty record is
    // none.
    bool packets = false;
} input;

// The last record, received whole however little a read asks for, and how much of it has been
// passed on. 64 KiB holds the largest UDP datagram.
char record[65536];
size_t record_at, record_end;

// Writes out the output before a read that may wait, so that a line's output is not held.
void before_reading()
{
    if (input.poll_tells) {
        pollfd ready = {STDIN_FILENO, POLLIN, 0};
        if (poll(&ready, 1, 0) == 1) return;
    } else if (!input.short_read && input.offset < input.size) {
        return;
    }
    write_out();
}

// Whether an empty record of a sequenced-packet socket is its end: the peer has gone or shut
// down its sending, and no record is left, as poll and FIONREAD tell. Any other socket's empty
// record ends the input.
bool input_ended()
{
    if (!input.packets) return true;
    pollfd peer = {STDIN_FILENO, POLLIN | shut_down, 0};
    const int ready = poll(&peer, 1, 0);
    if (ready < 0 && errno != EINTR) read_failed();
    if (ready != 1 || (peer.revents & (POLLHUP | shut_down)) == 0) return false;
    int left = 0;  // stays 0 where FIONREAD cannot tell: then no record is waited for in vain
    ioctl(STDIN_FILENO, FIONREAD, &left);
    return left == 0;
}

// Receives the next record whole. One too long to hold would lose its rest, so it fails the
// read with EMSGSIZE.
ssize_t receive_record()
{
    iovec whole = {record, sizeof record};
    msghdr message{};
    message.msg_iov = &whole;
    message.msg_iovlen = 1;
    const ssize_t n = recvmsg(STDIN_FILENO, &message, 0);
    if (n >= 0 && (message.msg_flags & MSG_TRUNC)) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

// A read of a socket of records, with read(2)'s results. An empty packet that is no end passes
// nothing on: the next record is received, once the output is written if it may wait.
ssize_t receive(char *buf, int size)
{
    if (record_at == record_end) {
        ssize_t n;
        while ((n = receive_record()) == 0 && !input_ended()) before_reading();
        if (n <= 0) return n;
        record_at = 0;
        record_end = static_cast<size_t>(n);
    }
    const size_t n = std::min(static_cast<size_t>(size), record_end - record_at);
    memcpy(buf, record + record_at, n);
    record_at += n;
    return static_cast<ssize_t>(n);
}

// Whether poll waits for the input. The kernel refuses to watch a file without a poll method, for
// which poll says "ready" at once, every time (Linux); an input that cannot be asked is taken as
// such a file.
bool poll_waits_for_input()
{
#if __has_include(<sys/epoll.h>)
    const int watch = epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    const bool waits = epoll_ctl(watch, EPOLL_CTL_ADD, STDIN_FILENO, &event) == 0;
    close(watch);
    return waits;
#else
    return true;
#endif
}

// How long a blocking read of the input would wait, in milliseconds (-1: as long as it takes):
// a terminal in non-canonical mode with MIN 0 and TIME above 0 gives 0, its end, once TIME
// tenths of a second pass with no byte. Read at each wait, as another program may change it.
int input_timeout()
{
    termios mode;
    if (!input.terminal || tcgetattr(STDIN_FILENO, &mode) != 0 || (mode.c_lflag & ICANON) ||
        mode.c_cc[VMIN] != 0 || mode.c_cc[VTIME] == 0)
        return -1;
    return mode.c_cc[VTIME] * 100;
}

}  // namespace

void append_more(const char *bytes, size_t length)
{
    // Fills the block, writes it out and goes on, so that every write but the last is of a
    // whole block.
    for (;;) {
        const size_t n = std::min(length, block_size - held);
        memcpy(block + held, bytes, n);
        held += n;
        bytes += n;
        length -= n;
        if (length == 0) return;
        write_out();
    }
}

#if !defined(NDEBUG) || defined(TEXTFILTERS_CHECKED)
void contract_broken(const char *condition)
{
    report("contract broken: ", condition);
    abort();
}
#endif

void fail(const char *message)
{
    // After the output, so that with 2>&1 the output comes before the message; exit then
    // closes the output, which may fail and say so too.
    write_out();
    report(message, "");
    exit(2);
}

void set_up_streams()
{
    atexit(close_stdout);
    struct stat file;
    if (fstat(STDIN_FILENO, &file) != 0) return;  // any read may wait
    input.terminal = S_ISCHR(file.st_mode) && isatty(STDIN_FILENO);
    if (S_ISREG(file.st_mode)) {
        input.size = file.st_size;
        input.offset = std::max(lseek(STDIN_FILENO, 0, SEEK_CUR), off_t{0});
        return;
    }
    if (S_ISBLK(file.st_mode)) {  // read as a file of unknown size, to its end
        input.size = std::numeric_limits<off_t>::max();
        return;
    }
    input.poll_tells = poll_waits_for_input();
    if (S_ISSOCK(file.st_mode)) {
        // A socket whose type cannot be told is received as records, which loses nothing
        // from a stream either.
        int type = -1;
        socklen_t length = sizeof type;
        getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &length);
        input.records = type != SOCK_STREAM;
        input.packets = type == SOCK_SEQPACKET && shut_down != 0;
    }
}

int read_input(char *buf, int size)
{
    // One read of what the input has, so that a line passed on with Ctrl-D and a raw terminal's
    // bytes are scanned as they come.
    int idle = 0;
    for (;;) {
        before_reading();
        ssize_t n = input.records ? receive(buf, size)
                                  : read(STDIN_FILENO, buf, static_cast<size_t>(size));
        if (n == 0 && input.terminal && !isatty(STDIN_FILENO)) read_failed();  // it has hung up
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) read_failed();
            // A non-blocking input that is empty: waited for, as a blocking read would be.
            write_out();
            const int ready = await(STDIN_FILENO, POLLIN, input_timeout(), idle);
            if (ready < 0) read_failed();
            if (ready > 0) continue;
            n = 0;  // the time that a blocking read would wait has run out
        }
        input.short_read = n < size;
        input.offset += n;
        return static_cast<int>(n);
    }
}
