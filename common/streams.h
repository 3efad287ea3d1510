/* What both filters do with their standard streams. Included into each scanner description's
   definitions, which flex puts after its own declarations, so that this can use them. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* libfl, written in C, declares the scanner with C linkage. */
#define YY_DECL extern "C" int yylex(void)
#define YY_USER_INIT set_up_streams()
#define YY_FATAL_ERROR(msg) fail(msg)

/* Where poll cannot tell a half-closed socket, the full close alone ends a sequenced-packet
   input. */
#ifndef POLLRDHUP
#define POLLRDHUP 0
#endif

/* The output's own block, written out when the next bytes do not fit, before a read that may
   wait, before a message and at exit. Stdio never holds the output, so stdbuf changes nothing. */
static char block[8192];
static size_t held;

/* Writes all `length` bytes to `fd`, after a short or an interrupted write too, and waits where a
   non-blocking descriptor takes nothing now, as a blocking one would. False when a write fails. */
static bool write_whole(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n >= 0) {
            bytes += n;
            length -= static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd output = {fd, POLLOUT, 0};
            poll(&output, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

/* A line on standard error, written whole as the output is. */
static void report(const char *first, const char *second)
{
    char line[512];
    const int n = snprintf(line, sizeof line, "%s%s\n", first, second);
    const size_t length = std::min(static_cast<size_t>(std::max(n, 0)), sizeof line - 1);
    (void)write_whole(STDERR_FILENO, line, length);
}

/* A failed write ends the program at once: reading on would meet the same failure, and exit's
   flush and close would fail again or report a second time. */
[[noreturn]] static void write_failed(void)
{
    report("write error: ", strerror(errno));
    _exit(2);
}

/* Writes out what the block holds. */
static void write_out(void)
{
    if (held > 0 && !write_whole(STDOUT_FILENO, block, held)) write_failed();
    held = 0;
}

/* Fills the block, writes it out and goes on, so that every write but the last is of a whole
   block. */
static void append_more(const char *bytes, size_t length)
{
    for (;;) {
        const size_t n = std::min(length, sizeof block - held);
        memcpy(block + held, bytes, n);
        held += n;
        bytes += n;
        length -= n;
        if (length == 0) return;
        write_out();
    }
}

/* Copies at most 16 bytes with a few fixed-size moves, which overlap where `length` falls
   between their sizes: a call of memcpy costs more than such a copy. */
static inline void copy_short(char *to, const char *from, size_t length)
{
    if (length >= 8) {
        memcpy(to, from, 8);
        memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        memcpy(to, from, 4);
        memcpy(to + length - 4, from + length - 4, 4);
    } else if (length > 0) {
        to[0] = from[0];
        to[length / 2] = from[length / 2];
        to[length - 1] = from[length - 1];
    }
}

/* Appends `length` bytes to the output. */
static inline void append(const char *bytes, size_t length)
{
    if (length > sizeof block - held) return append_more(bytes, length);
    if (length <= 16) copy_short(block + held, bytes, length);
    else memcpy(block + held, bytes, length);
    held += length;
}

/* Appends at most 8 bytes of a match, with one fixed-size move and no branch on the length: flex's
   input buffer holds at least 8 bytes past any match, as the scanners assert. */
static inline void append_match(const char *bytes, size_t length)
{
    if (sizeof block - held < 8) return append_more(bytes, length);
    memcpy(block + held, bytes, 8);
    held += length;
}

/* flex's fatal error, after the output, so that with 2>&1 the output comes before the
   message; exit then closes the output. */
[[maybe_unused]] static void yy_fatal_error(const char *msg);  // flex's, replaced by this one
[[noreturn]] static void fail(const char *message)
{
    write_out();
    report(message, "");
    exit(2);
}

/* At exit, the fatal-error path's too: some file systems report a failed write only at the
   close. A standard output closed from the start, with nothing written to it, is no failure. */
static void close_stdout(void)
{
    write_out();
    if (close(STDOUT_FILENO) != 0 && errno != EBADF) write_failed();
}

/* Whether poll can tell that a read would wait. For a regular file or a block device it says
   "ready" even where a read waits, as on FUSE. */
static bool poll_can_tell;

/* A socket of records, datagrams or sequenced packets, or one whose type cannot be told: a
   read gets one record and drops what does not fit. */
static bool record_socket;

/* A sequenced-packet socket, whose peer's close is its end: an empty record is none. */
static bool packets;

/* A regular file's size at the start and how far it has been read: once the reads reach it, the
   next may wait, as on FUSE, procfs or tracefs, whose files have no true size. */
static off_t input_size, input_offset;

/* Before the first read or write. Out of yylex, where its locals would cost a stack guard. */
[[gnu::noinline, gnu::cold]] static void set_up_streams(void)
{
    atexit(close_stdout);
    struct stat input;
    if (fstat(STDIN_FILENO, &input) != 0) {
        poll_can_tell = true;
        return;
    }
    poll_can_tell = !(S_ISREG(input.st_mode) || S_ISBLK(input.st_mode));
    if (S_ISREG(input.st_mode)) {
        input_size = input.st_size;
        input_offset = std::max(lseek(STDIN_FILENO, 0, SEEK_CUR), off_t{0});
    } else {
        input_size = std::numeric_limits<off_t>::max();
    }
    if (S_ISSOCK(input.st_mode)) {
        // A socket whose type cannot be told is received as records, which loses nothing
        // from a stream either.
        int type = -1;
        socklen_t length = sizeof type;
        getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &length);
        record_socket = type != SOCK_STREAM;
        packets = type == SOCK_SEQPACKET;
    }
}

/* The last record, received whole however little a read asks for, and how much of it has been
   passed on. 64 KiB holds the largest UDP datagram. */
static char record[65536];
static size_t record_at, record_end;

/* Whether an empty record of a sequenced-packet socket is its end: the peer has gone and no
   record is left, as poll and FIONREAD tell. Any other socket's empty record ends the input. */
static bool input_ended(void)
{
    if (!packets) return true;
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) != 1 || (input.revents & (POLLHUP | POLLRDHUP)) == 0) return false;
    int left = 0;  // stays 0 where FIONREAD cannot tell: then no record is waited for in vain
    ioctl(STDIN_FILENO, FIONREAD, &left);
    return left == 0;
}

/* A read of a socket of records, with read(2)'s results. A record too long to hold would lose
   its rest, so it fails the read with EMSGSIZE. */
static ssize_t receive(char *buf, int size)
{
    if (record_at == record_end) {
        iovec whole = {record, sizeof record};
        msghdr message{};
        message.msg_iov = &whole;
        message.msg_iovlen = 1;
        const ssize_t n = recvmsg(STDIN_FILENO, &message, 0);
        if (n < 0) return n;
        if (message.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
            return -1;
        }
        if (n == 0 && !input_ended()) {
            errno = EINTR;  // nothing to pass on: received again
            return -1;
        }
        record_at = 0;
        record_end = static_cast<size_t>(n);
    }
    const size_t n = std::min(static_cast<size_t>(size), record_end - record_at);
    memcpy(buf, record + record_at, n);
    record_at += n;
    return static_cast<ssize_t>(n);
}

/* A non-blocking input is empty: wait for it, as a blocking read would. poll's result does not
   matter, as the read is made again either way. */
static void await_input(void)
{
    write_out();
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, -1);
}

/* After a short read of a file, the next read may wait, as on FUSE. */
static bool short_read;

/* Writes out the output before a read that may wait, so that a line's output is not held. */
static void before_reading(void)
{
    if (poll_can_tell) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) == 1) return;
    } else if (!short_read && input_offset < input_size) {
        return;
    }
    write_out();
}

/* One read of what the input has, so that a line passed on with Ctrl-D and a raw terminal's bytes
   are scanned as they come. Out of line: inlined, it costs the scanning loops more than reads. */
[[gnu::noinline]] static int read_input(char *buf, int size)
{
    for (;;) {
        before_reading();
        const ssize_t n = record_socket ? receive(buf, size)
                                        : read(STDIN_FILENO, buf, static_cast<size_t>(size));
        if (n >= 0) {
            short_read = n < size;
            input_offset += n;
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) await_input();
        else if (errno != EINTR) YY_FATAL_ERROR("input in flex scanner failed");
    }
}
