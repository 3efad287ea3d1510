// Runs a built filter as a user would: bytes on standard input, and standard output, standard
// error, exit status and peak memory back. No shell is involved.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// How the child is started, whatever its standard streams are.
struct ChildOptions {
    std::vector<std::string> args;  // the arguments after the program's name
    rlim_t address_space = 0;       // when set, the child's RLIMIT_AS in bytes
    rlim_t cpu_seconds = 0;         // when set, the child's RLIMIT_CPU in seconds
    bool ignore_sigpipe = false;    // SIGPIPE ignored, as some supervisors leave it
    std::vector<std::string> env;   // NAME=value entries that add to the inherited environment
                                    // or replace its entry of that name
    int umask = -1;                 // when set, the child's file mode creation mask
};

struct RunOptions : ChildOptions {
    std::string input;              // written to standard input through a pipe ...
    std::string stdin_path;         // ... unless this file is opened as standard input instead
    int stdin_fd = -1;              // ... or this descriptor, which stays the caller's, is used
    bool close_stdin = false;       // ... or standard input is left closed
    std::string stdout_path;        // when set, standard output goes to this file, not to a pipe
    bool close_stdout = false;      // standard output is left closed
    bool errors_to_output = false;  // standard error is standard output's pipe, as with 2>&1
};

struct RunResult {
    std::string out;
    std::string err;          // empty with errors_to_output, which puts it in `out`
    int exit_code = -1;       // the exit status, or 128 + the signal that ended the child
    // The child's maximum resident set size. The kernel counts in it the test process's own
    // private memory at the fork, so a measurement should feed large inputs from files.
    long peak_rss_kib = 0;
};

// Starts `path` with the given descriptors as its standard input, output and error; a
// negative descriptor leaves that stream closed.
pid_t spawn_program(const std::string& path, int in_fd, int out_fd, int err_fd,
                    const ChildOptions& options = {});

// Reaps `pid`; returns its exit code as RunResult::exit_code does, and its peak RSS if asked.
int wait_program(pid_t pid, long* peak_rss_kib = nullptr);

// The same, but a child still running after `seconds` is killed (exit code 128 + SIGKILL).
int wait_program_within(pid_t pid, int seconds, long* peak_rss_kib = nullptr);

// Waits until `pid` is asleep in a read(2) or recvmsg(2) of its standard input, or in a poll(2)
// of one descriptor that waits, for as long as it takes or for a time, as /proc/PID/syscall
// shows, or has ended; false if `timeout` passed first. With
// `pipe_fd`, an end of the pipe that is its standard input, the pipe must be empty too: the
// program has taken all that was written and waits for more.
bool wait_until_reading(pid_t pid, int pipe_fd = -1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether `pid` uses next to no CPU over a second of waiting, as a program asleep in the kernel
// does: less than a tenth of it, where a loop that retries at once takes most of it, even on a
// busy machine. False if it ends meanwhile.
bool waits_at_no_cost(pid_t pid);

// Waits until the signal `signal`, sent to `pid`, is no longer pending: it has been delivered,
// and a system call that it interrupted has returned. False if `timeout` passed first.
bool wait_until_delivered(pid_t pid, int signal,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A pseudo-terminal, both ends close-on-exec, with echo and the translation of newlines on
// output off, so that the master reads back exactly what is written to the slave.
void make_terminal(int& master, int& slave);

// A pipe in non-blocking mode, filled to the last byte, as a reader that has fallen behind
// leaves it: writes to fds[1] fail with EAGAIN until it is drained. Returns how many bytes it
// holds.
size_t make_full_pipe(int fds[2]);

RunResult run_program(const std::string& path, const RunOptions& options);

inline RunResult run_program(const std::string& path, const std::string& input,
                             const std::vector<std::string>& args = {})
{
    RunOptions options;
    options.input = input;
    options.args = args;
    return run_program(path, options);
}

// Everything that can still be read from `fd`, up to its end.
std::string read_all(int fd);

// The whole of the file at `path`.
std::string read_file(const std::string& path);

// Writes all of `data` to `fd`, waiting as a blocking descriptor makes it.
void write_all(int fd, const std::string& data);

// The same into a program that may have ended: false if its end of the pipe has closed
// (EPIPE) before all was written. (The test process ignores SIGPIPE once it starts a child.)
bool write_unless_closed(int fd, const std::string& data);

// What arrives on `fd` until `want` has appeared in it, waiting at most `timeout`.
std::string read_until(int fd, const std::string& want,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Everything that can be read from `fd` without waiting.
std::string drain(int fd);

// A descriptor from which `data` can be read and then a read error follows: a Unix socket whose
// peer went away with data left unread. `data` must fit in the socket's buffer; the caller
// closes the descriptor.
int failing_input(const std::string& data);

// An input of any length that is never held in memory: a thread writes `unit` over and over
// into a pipe, `total` bytes at most, and stops early when the reader has gone.
class Feed {
public:
    explicit Feed(const std::string& unit, uint64_t total = UINT64_MAX);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    int read_end() const { return read_end_; }  // the child's standard input
    void close_read_end();                      // once the child has it
    uint64_t written() const { return written_; }
    uint64_t finish();                          // waits for the writer; the bytes written

private:
    int read_end_ = -1, write_end_ = -1;
    std::atomic<uint64_t> written_{0};
    std::thread writer_;
};

// A new folder, removed with its contents when it goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A descriptor that is closed when it goes out of scope, or when another takes its place.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec: [0] to read.
struct Pipe {
    Fd end[2];
    Pipe();
};

// A program started on the standard streams that a test chooses: for each, a pipe that the
// object makes, a full pipe, a file, the stream closed, or a descriptor of the test's, which
// stays the test's. The object owns what it makes: it closes the program's ends once the program
// has them and its own at scope exit, and kills and reaps a program that still runs then.
class Spawned {
public:
    static constexpr int pipe = -1;       // a pipe, whose other end the object keeps
    static constexpr int full_pipe = -2;  // for output: a pipe in non-blocking mode, filled with
                                          // backlog() bytes of '#', as make_full_pipe() makes it
    static constexpr int closed = -3;     // the stream left closed
    static constexpr int terminal = -4;   // for output: a pseudo-terminal, as make_terminal()
    struct Streams {
        int in = pipe, out = pipe, err = pipe;  // one of the above, or a descriptor
        std::string in_path, out_path, err_path;  // where set, this file instead (created for
                                                  // the output and errors)
        std::string input;  // written into an input pipe, which it must fit, before the start
        bool input_open = false;  // the input pipe's end kept open after that, for input()
        bool nonblocking_input = false;  // the input pipe in non-blocking mode
        // The output's other end closed before the start: a pipe with no reader, or a terminal
        // that has hung up.
        bool output_gone = false;
    };
    Spawned(const std::string& path, const Streams& streams, const ChildOptions& options = {});
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }
    int input() const { return in_; }    // the input pipe's end, where kept open
    int output() const { return out_; }  // the output pipe's end
    int error_output() const { return err_; }  // standard error's pipe's end
    size_t backlog() const { return backlog_; }
    void close_input();
    void close_output();                 // as a reader that goes away
    std::string rest_of_output();        // what is left of the output, up to its end
    std::string errors();                // standard error, up to its end
    // The exit code, as RunResult::exit_code, and the peak RSS if asked; a program still
    // running after `seconds` is killed (128 + SIGKILL).
    int wait(int seconds = 60, long* peak_rss_kib = nullptr);

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    size_t backlog_ = 0;
};

// A program that a test drives while it runs: it sends input as it goes, waits until the program
// has read it, and reads what comes back.
class Driven {
public:
    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

    // Waits until the program has read all that was sent and is asleep in a read of its input
    // for more, or has ended; false if `timeout` passed first.
    bool wait_until_reading(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the program is asleep in a read or a poll, whatever it has read, or has ended:
    // for a program that waits for its output to take bytes before it has read all.
    bool wait_until_asleep(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the program is asleep in a poll that waits, as for room in its output, or has
    // ended.
    bool wait_until_polling(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    size_t backlog() const { return backlog_; }
    std::string drain();      // the output that has arrived, without waiting for more
    // The output that arrives until `want` has appeared in it, waiting at most `timeout`.
    std::string read_until(const std::string& want,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    bool waits_at_no_cost() { return ::waits_at_no_cost(pid_); }
    pid_t pid() const { return pid_; }
    int wait();               // the exit code, as RunResult::exit_code; killed after 30 s
    std::string output();     // the output not read yet, once the program has ended
    std::string errors();     // standard error, once the program has ended

protected:
    Driven() = default;
    ~Driven();                // kills the program if it still runs
    // Starts `path` on the given descriptors, which stay the caller's, once it reads its input.
    void start(const std::string& path, int in_fd, int out_fd, int err_fd,
               const ChildOptions& options);
    int out_ = -1, err_ = -1;
    size_t backlog_ = 0;
    uint64_t sent_ = 0;         // the bytes sent since the program first read its input
    std::string early_;         // output read while sending, not yet handed out

private:
    pid_t pid_ = -1;
    uint64_t read_before_ = 0;  // what the program had read by then
};

// A program whose standard input is a pseudo-terminal, as when typing at a shell, and whose
// standard output is the same terminal or a pipe, as in `program | less`. Echo and the
// translation of newlines on output are off, so what is read back is exactly what the program
// wrote.
class Terminal : public Driven {
public:
    // full_pipe: a pipe in non-blocking mode, filled with `backlog()` bytes of '#' before the
    // program starts, as a reader that has fallen behind leaves it. Writes to it fail with
    // EAGAIN until it is drained.
    // other_terminal: a terminal of its own, which hang_up_output() can hang up.
    // pipe_and_errors: a pipe that standard error shares, as with 2>&1; errors() is then empty.
    // shared_nonblocking: the terminal is standard input, output and error, one open file in
    // non-blocking mode, as a parent that shares the terminal can leave it; errors() is empty.
    // pipe_nonblocking: a pipe, and the terminal in non-blocking mode as standard input alone.
    enum class Output { terminal, pipe, full_pipe, other_terminal, pipe_and_errors,
                        shared_nonblocking, pipe_nonblocking };
    explicit Terminal(const std::string& path, Output output = Output::terminal,
                      const std::vector<std::string>& args = {},
                      const std::vector<std::string>& env = {});
    ~Terminal();

    void type(const std::string& keys);  // bytes that a read of the terminal gives back
    void type_end_of_file();
    // The stop and start keys (Ctrl-S, Ctrl-Q): writes to the terminal wait in between, and
    // fail with EAGAIN where it is in non-blocking mode.
    void stop_output();
    void start_output();
    // Raw mode, as a full-screen program or `stty raw` sets it: each byte typed is there to read
    // at once, and no key is special. Or back to the usual mode, a line at a time.
    void set_raw(bool raw);
    // Raw mode with MIN 0 and TIME `tenths`: a blocking read gives 0, as at an end, once that many
    // tenths of a second pass with no byte.
    void set_timed_reads(unsigned char tenths);
    void hang_up();           // closes the other end, as when the terminal's window is closed
    void hang_up_output();    // the same for an other_terminal

private:
    int master_ = -1;
    unsigned char eof_key_ = 4, stop_key_ = 19, start_key_ = 17;
    termios cooked_{};  // the mode before set_raw(true)
    void send(const std::string& keys);
};

// A program driven as a co-process, as by a program that writes it a line and reads what comes
// back: its standard input is a pipe, a FIFO or a socket that stays open until close_input().
// nonblocking_pipe: a pipe in non-blocking mode, as a parent that shares it can leave it; each
// read of it that finds it empty fails with EAGAIN.
class Coprocess : public Driven {
public:
    enum class Input { pipe, fifo, socket, nonblocking_pipe };
    // full_device: /dev/full, where every write fails with ENOSPC. full_pipe: a pipe in
    // non-blocking mode, filled with backlog() bytes of '#' before the program starts, where
    // every write fails with EAGAIN.
    enum class Output { pipe, terminal, full_device, full_pipe };
    Coprocess(const std::string& path, Input input, Output output = Output::pipe,
              const ChildOptions& options = {});
    ~Coprocess();

    // Waits until the input has taken all of it, or the program has ended.
    void send(const std::string& data);
    void close_input();

private:
    TempDir dir_;             // where a FIFO is made
    int in_ = -1;
};
