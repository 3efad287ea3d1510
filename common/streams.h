/* What both filters do with their standard streams. Included into each scanner description's
   definitions, which flex puts after its own declarations, so that this can use them. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* libfl, written in C, declares the scanner with C linkage. */
#define YY_DECL extern "C" int yylex(void)
#define YY_USER_INIT start()
#define YY_FATAL_ERROR(msg) fail(msg)

/* Takes a stdio write's result. A failed write ends the program at once, without another
   flush: reading on would meet the same failure, and an endless input would never end. */
static void written(int result)
{
    if (result >= 0) return;
    fprintf(stderr, "write error: %s\n", strerror(errno));
    _exit(2);
}

/* Writes out what the output holds, checked. */
static void write_out(void)
{
    written(fflush(stdout));
}

/* flex's fatal error, after the output, so that with 2>&1 the output comes before the
   message. Not cold: that would cost the scanning loops their register allocation. */
[[noreturn, gnu::noinline]] static void fail(const char *message)
{
    write_out();
    yy_fatal_error(message);
}

/* At exit, the fatal-error path's too: some file systems report a failed write only at the
   close. A standard output closed from the start, with nothing written to it, is no failure. */
static void close_stdout(void)
{
    write_out();
    if (close(STDOUT_FILENO) != 0 && errno != EBADF) written(EOF);
}

/* The output's block, whatever stdbuf asked for: it is written out whenever the input waits,
   so a line needs no write of its own to come out in time. */
static char output[8192];

/* Whether poll can tell that a read would wait. For a regular file or a block device it says
   "ready" even where a read waits, as on FUSE. */
static bool input_waits;

/* A datagram or sequenced-packet socket: a read gets one record and drops what does not fit. */
static bool records;

/* Before the first read or write. Out of yylex, where its locals would cost a stack guard. */
[[gnu::noinline, gnu::cold]] static void start(void)
{
    setvbuf(stdout, output, _IOFBF, sizeof output);
    atexit(close_stdout);
    struct stat input;
    if (fstat(STDIN_FILENO, &input) != 0) {
        input_waits = true;
        return;
    }
    input_waits = !(S_ISREG(input.st_mode) || S_ISBLK(input.st_mode));
    if (S_ISSOCK(input.st_mode)) {
        // A socket whose type cannot be told is read as a stream, as any other input.
        int type = SOCK_STREAM;
        socklen_t length = sizeof type;
        getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &length);
        records = type != SOCK_STREAM;
    }
}

/* The last record, received whole however little a read asks for, and how much of it has been
   passed on. 64 KiB holds the largest UDP datagram. */
static char record[65536];
static size_t record_at, record_end;

/* A read of a socket of records, with read(2)'s results. A record too long to hold would lose
   its rest, so it fails the read with EMSGSIZE. */
[[gnu::noinline, gnu::cold]] static ssize_t receive(char *buf, int size)
{
    if (record_at == record_end) {
        iovec whole = {record, sizeof record};
        msghdr message{};
        message.msg_iov = &whole;
        message.msg_iovlen = 1;
        const ssize_t n = recvmsg(STDIN_FILENO, &message, 0);
        if (n <= 0) return n;
        if (message.msg_flags & MSG_TRUNC) {
            errno = EMSGSIZE;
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
[[gnu::noinline, gnu::cold]] static void await_input(void)
{
    write_out();
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, -1);
}

/* After a short read of a file, the next read may wait, as on FUSE. */
static bool short_read;

/* Writes out the output before a read that may wait, so that a line's output is not held. */
[[gnu::noinline]] static void before_reading(void)
{
    if (input_waits) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) == 1) return;
    } else if (!short_read) {
        return;
    }
    write_out();
}

/* One read of what the input has, a terminal's too, so that a line passed on with Ctrl-D and a
   raw terminal's bytes are scanned as they come. Not inlined: reads are rare, and inlined it
   would cost the scanning loops their register allocation. */
[[gnu::noinline]] static int read_input(char *buf, int size)
{
    for (;;) {
        before_reading();
        const ssize_t n =
            records ? receive(buf, size) : read(STDIN_FILENO, buf, static_cast<size_t>(size));
        if (n >= 0) {
            short_read = n < size;
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) await_input();
        else if (errno != EINTR) YY_FATAL_ERROR("input in flex scanner failed");
    }
}
