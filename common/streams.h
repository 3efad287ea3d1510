/* What both filters do with their standard streams: output in checked blocks, written out
   before a read that would wait and before a fatal message, and one read(2) of what standard
   input has, whatever it is. Included into the definitions of each scanner description, which
   flex puts after its own declarations, so that it can use them. */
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

/* Takes the result of a stdio write, negative when it failed. A failed write ends the program
   at once, with the system's reason: reading on would only meet the same failure, and an
   endless input would never end. The failed stream is not flushed again. */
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

/* flex's fatal error, after writing out what the output holds, checked: in one stream, as with
   2>&1, the output then comes before the message. Not cold, as flex's own is not: marked so,
   it changed how the registers of tally's scanning loop were allocated, for 1-3% more
   instructions. */
[[noreturn, gnu::noinline]] static void fail(const char *message)
{
    write_out();
    yy_fatal_error(message);
}

/* At exit, on the fatal-error path too: what is still buffered is written, and standard output
   is closed, since some file systems report a failed write only there. A standard output that
   was closed from the start, with nothing written to it, is no failure: a read that failed
   before anything was written has said all there is to say. */
static void close_stdout(void)
{
    write_out();
    if (close(STDOUT_FILENO) != 0 && errno != EBADF) written(EOF);
}

/* Output goes out in blocks of this size, whatever buffering stdbuf asked for, since what waits
   in the block is written whenever the input waits: a line needs no write of its own to come
   out in time, and unbuffered output no write per byte. */
static char output[8192];

/* Whether poll can tell that a read of standard input would wait: for a pipe, a FIFO, a socket
   or a character device. For a regular file or a block device it says "ready" even where a
   read waits, as on FUSE. */
static bool input_waits;

/* Whether standard input is a datagram or sequenced-packet socket, whose read gives one record
   and drops the part of it that does not fit. */
static bool records;

/* Before the first read or write. Out of yylex, where its locals would cost the scanning loop a
   stack guard. */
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

/* The last record received, and how much of it has been passed on. Each record is received
   whole, however little a read asks for; one longer than this, of which the socket would drop
   the rest, fails the read. 64 KiB holds the largest UDP datagram. */
static char record[65536];
static size_t record_at, record_end;

/* A read of a datagram or sequenced-packet socket: the rest of the last record, or the next one
   received whole. Gives what read(2) gives: a count, 0 at the end, -1 and errno for a failure,
   EMSGSIZE for a record too long to hold. */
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

/* A read of a non-blocking input found nothing: the output is written out, and the program
   waits until there is something to read, as a blocking read would. For one descriptor poll
   fails only when a signal interrupts it, and the read is made again either way. */
[[gnu::noinline, gnu::cold]] static void await_input(void)
{
    write_out();
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, -1);
}

/* Whether the last read gave fewer bytes than it asked for. On a file whose reads can wait, as
   on FUSE, the next read may then wait; on an ordinary file it finds the end. */
static bool short_read;

/* Before a read of standard input: if the read may wait, the output is written out, checked.
   Where poll can tell, it is asked; from a file, a read may wait after a short read. */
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

/* Reads standard input: one read(2) of what is there, at most `size` bytes, or 0 at its end.
   A terminal too, so that a line passed on with the end-of-file key, or a raw terminal's bytes,
   are scanned as they come. Before a read that would wait, the output is written out, checked,
   so that a line's output comes out as soon as the line has been read: where poll can tell,
   when it says so, and from a file, after a short read. Reads that a signal interrupted are
   made again, and one that finds a non-blocking input empty waits for it; a read that fails
   ends the program. Out of yylex, as a read is rare: inlined, the read path made the scanning
   loop's registers worse. */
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
