#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
}

int open_or_fail(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path);
    return fd;
}

// Feeds `input` to `in_fd` and drains the output pipes, all at once, so that neither side can
// block the other however large the data.
void pump(int in_fd, const std::string& input, int out_fd, std::string& out, int err_fd,
          std::string& err)
{
    size_t written = 0;
    if (in_fd >= 0 && input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    char buf[65536];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (fds[0].revents) {
            ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                // EPIPE: the child stopped reading
                close(in_fd);
                in_fd = -1;
            }
        }
        int* readers[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (!fds[i + 1].revents) continue;
            ssize_t n = read(*readers[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(*readers[i]);
                *readers[i] = -1;
            }
        }
    }
}

// Whether `pid` has ended, or cannot be waited for; either way wait_program will not block.
bool has_ended(pid_t pid)
{
    siginfo_t info{};  // WNOWAIT leaves an ended child to wait_program
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

// How many bytes `pid` has had from its read(2) calls so far: rchar of /proc/PID/io.
uint64_t bytes_read(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string field; io >> field;) {
        uint64_t value = 0;
        if (!(io >> value)) break;
        if (field == "rchar:") return value;
    }
    return 0;
}

// Whether the timeout of ppoll(2) at `address` in `pid` is a time to wait, not 0.
bool waits_for_a_time(pid_t pid, const std::string& address)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int memory = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return false;
    timespec timeout{};
    const bool read = pread(memory, &timeout, sizeof timeout,
                            static_cast<off_t>(std::stoull(address, nullptr, 16))) ==
                      static_cast<ssize_t>(sizeof timeout);
    close(memory);
    return read && (timeout.tv_sec != 0 || timeout.tv_nsec != 0);
}

// Whether `pid` is asleep waiting for its standard input: /proc/PID/syscall then gives the
// call's number and its arguments in hex, and "running" or "-1 ..." while it is in no call. A
// read(2) or recvmsg(2) names the descriptor, which may be another one for the same file, as the
// library of faults reads; a poll(2) that waits, as long as it takes or for a time, has one
// descriptor, or two where the library of faults has made it again with a second that poll
// ignores.
bool blocked_in_read(pid_t pid, bool polls_only = false)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream file(proc + "/syscall");
    long number = -1;
    std::string fd, second, third;
    if (!(file >> number >> fd >> second >> third)) return false;
    const bool one = second == "0x1" || second == "0x2";
#ifdef SYS_poll
    if (number == SYS_poll) return one && third != "0x0";
#endif
    if (number == SYS_ppoll) return one && (third == "0x0" || waits_for_a_time(pid, third));
    if (polls_only || (number != SYS_read && number != SYS_recvmsg)) return false;
    if (fd == "0x0") return true;
    std::error_code none;
    const std::string other = proc + "/fd/" + std::to_string(std::stoul(fd, nullptr, 16));
    const fs::path read = fs::read_symlink(other, none);
    return !read.empty() && read == fs::read_symlink(proc + "/fd/0", none);
}

// Whether `signal` is pending for `pid`, for the process or its thread: a bit of the hex masks
// ShdPnd and SigPnd of /proc/PID/status.
bool is_pending(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const uint64_t bit = uint64_t{1} << (signal - 1);
    for (std::string line; std::getline(status, line);)
        if ((line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) &&
            (std::stoull(line.substr(7), nullptr, 16) & bit) != 0)
            return true;
    return false;
}

// Polls `done` until it holds or `timeout` has passed.
template <typename Done>
bool wait_for(Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll(nullptr, 0, 1);
    }
    return true;
}

// Spawns `path` and waits until it first sleeps in a read of its standard input: by then it has
// loaded what it needs, and its reads from then on are those of its input. Returns the pid and
// sets `read_before` to what it had read by then; a program that never reads is killed.
pid_t spawn_reader(const std::string& path, int in_fd, int out_fd, int err_fd,
                   const ChildOptions& options, uint64_t& read_before)
{
    const pid_t pid = spawn_program(path, in_fd, out_fd, err_fd, options);
    if (!wait_until_reading(pid)) {
        kill(pid, SIGKILL);
        wait_program(pid);
        throw std::runtime_error(path + " did not read its standard input");
    }
    read_before = bytes_read(pid);
    return pid;
}

}  // namespace

pid_t spawn_program(const std::string& path, int in_fd, int out_fd, int err_fd,
                    const ChildOptions& options)
{
    // The test process ignores SIGPIPE so that a child that stops reading cannot kill it; the
    // child gets the default disposition back, as it would have from a shell, unless asked.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = options.env;  // built before the fork, which has threads
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const std::string name(*e, std::strcspn(*e, "="));
        const bool replaced =
            std::any_of(variables.begin(), variables.end(), [&](const std::string& v) {
                return v.compare(0, name.size() + 1, name + "=") == 0;
            });
        if (!replaced) envp.push_back(*e);
    }
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // fork, not posix_spawn: a child that shares its parent's memory until exec (vfork) is
    // charged the parent's peak RSS, which would hide the child's own.
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        auto use = [](int fd, int target) {  // a negative fd: the stream stays closed
            return fd < 0 ? close(target) == 0 || errno == EBADF : dup2(fd, target) == target;
        };
        auto limit = [](int resource, rlim_t value) {
            const rlimit l{value, value};
            return value == 0 || setrlimit(resource, &l) == 0;
        };
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        if (!use(in_fd, 0) || !use(out_fd, 1) || !use(err_fd, 2) ||
            std::signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR ||
            !limit(RLIMIT_AS, options.address_space) || !limit(RLIMIT_CPU, options.cpu_seconds))
            _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int wait_program(pid_t pid, long* peak_rss_kib)
{
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) fail("wait4");
    }
    if (peak_rss_kib) *peak_rss_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_program_within(pid_t pid, int seconds, long* peak_rss_kib)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!has_ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            break;
        }
        poll(nullptr, 0, 10);
    }
    return wait_program(pid, peak_rss_kib);
}

bool wait_until_reading(pid_t pid, int pipe_fd, std::chrono::milliseconds timeout)
{
    return wait_for(
        [&] {
            int unread = 0;
            if (pipe_fd >= 0 && ioctl(pipe_fd, FIONREAD, &unread) != 0) fail("FIONREAD");
            // The pipe first: once it is empty, a read that sleeps is one that waits for more.
            return has_ended(pid) || (unread == 0 && blocked_in_read(pid));
        },
        timeout);
}

bool waits_at_no_cost(pid_t pid)
{
    // utime and stime, the 14th and 15th fields of /proc/PID/stat, in clock ticks; the second
    // field, the name, is in parentheses and may hold blanks.
    auto ticks = [pid] {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(file, stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string field;
        for (int i = 3; i < 14; ++i) fields >> field;
        long user = 0, system = 0;
        fields >> user >> system;
        return user + system;
    };
    const long before = ticks();
    poll(nullptr, 0, 1000);
    return !has_ended(pid) && ticks() - before < sysconf(_SC_CLK_TCK) / 10;
}

bool wait_until_delivered(pid_t pid, int signal, std::chrono::milliseconds timeout)
{
    return wait_for([&] { return has_ended(pid) || !is_pending(pid, signal); }, timeout);
}

void make_terminal(int& master, int& slave)
{
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    termios mode{};
    if (tcgetattr(slave, &mode) != 0) fail("tcgetattr");
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (tcsetattr(slave, TCSANOW, &mode) != 0) fail("tcsetattr");
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
}

size_t make_full_pipe(int fds[2])
{
    make_pipe(fds);
    // O_NONBLOCK belongs to the open pipe, which the program shares. Whole blocks are written at
    // once or not at all; single bytes then fill what is left.
    if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
    size_t backlog = 0;
    const std::string block(4096, '#');
    for (const size_t size : {block.size(), size_t{1}})
        while (write(fds[1], block.data(), size) == static_cast<ssize_t>(size)) backlog += size;
    if (errno != EAGAIN) fail("fill the pipe");
    return backlog;
}

RunResult run_program(const std::string& path, const RunOptions& options)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    if (options.stdin_fd >= 0) {
        in[0] = fcntl(options.stdin_fd, F_DUPFD_CLOEXEC, 0);
        if (in[0] < 0) fail("fcntl");
    } else if (!options.stdin_path.empty()) {
        in[0] = open_or_fail(options.stdin_path, O_RDONLY);
    } else {
        make_pipe(in);
        // A blocking write of a large input would wait for the child, which may itself be
        // waiting for us to read its output.
        if (fcntl(in[1], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
    }
    if (options.stdout_path.empty()) make_pipe(out);
    else out[1] = open_or_fail(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
    make_pipe(err);
    const int out_fd = options.close_stdout ? -1 : out[1];

    const pid_t pid = spawn_program(path, options.close_stdin ? -1 : in[0], out_fd,
                                    options.errors_to_output ? out_fd : err[1], options);
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult result;
    pump(in[1], options.input, out[0], result.out, err[0], result.err);
    result.exit_code = wait_program(pid, &result.peak_rss_kib);
    return result;
}

std::string read_all(int fd)
{
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) data.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) return data;
    }
}

std::string read_file(const std::string& path)
{
    const int fd = open_or_fail(path, O_RDONLY);
    std::string data = read_all(fd);
    close(fd);
    return data;
}

bool write_unless_closed(int fd, const std::string& data)
{
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) return false;
        if (n <= 0) fail("write");
        at += static_cast<size_t>(n);
    }
    return true;
}

void write_all(int fd, const std::string& data)
{
    if (!write_unless_closed(fd, data)) fail("write");
}

namespace {

// What arrives on `fd` after `seen` until `want` has appeared in all of it.
std::string read_more_until(int fd, std::string seen, const std::string& want,
                            std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

}  // namespace

std::string read_until(int fd, const std::string& want, std::chrono::milliseconds timeout)
{
    return read_more_until(fd, "", want, timeout);
}

std::string drain(int fd)
{
    std::string data;
    char buf[4096];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

int failing_input(const std::string& data)
{
    int sock[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock) != 0) fail("socketpair");
    if (write(sock[0], data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        write(sock[1], "x", 1) != 1)  // the byte left unread in the peer's queue
        fail("write to a socket");
    close(sock[0]);
    return sock[1];
}

Feed::Feed(const std::string& unit, uint64_t total)
{
    std::signal(SIGPIPE, SIG_IGN);  // the writer learns from EPIPE that the reader has gone
    int fds[2];
    make_pipe(fds);
    read_end_ = fds[0];
    write_end_ = fds[1];
    std::string block;
    while (block.size() < 65536) block += unit;
    writer_ = std::thread([this, block = std::move(block), total] {
        uint64_t done = 0;
        while (done < total) {
            const size_t at = done % block.size();  // a partial write does not break the units
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() - at, total - done));
            const ssize_t w = write(write_end_, block.data() + at, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) break;
            done += static_cast<uint64_t>(w);
            written_ = done;
        }
        close(write_end_);
    });
}

Feed::~Feed()
{
    close_read_end();
    finish();
}

void Feed::close_read_end()
{
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
}

uint64_t Feed::finish()
{
    if (writer_.joinable()) writer_.join();
    return written_;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "textfilters-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void Fd::reset(int fd)
{
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

Pipe::Pipe()
{
    int fds[2];
    make_pipe(fds);
    end[0].reset(fds[0]);
    end[1].reset(fds[1]);
}

Spawned::Spawned(const std::string& path, const Streams& streams, const ChildOptions& options)
{
    int child[3] = {-1, -1, -1};
    bool made[3] = {false, false, false};  // the child's end is the object's, to close
    int* const mine[3] = {&in_, &out_, &err_};
    const int kinds[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i) {
        const std::string& file = i == 0   ? streams.in_path
                                  : i == 1 ? streams.out_path
                                           : streams.err_path;
        if (!file.empty()) {
            child[i] = open_or_fail(file, i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC);
            made[i] = true;
        } else if (kinds[i] == pipe || kinds[i] == full_pipe || kinds[i] == terminal) {
            int fds[2];
            if (kinds[i] == full_pipe) backlog_ = make_full_pipe(fds);
            else if (kinds[i] == terminal) make_terminal(fds[0], fds[1]);
            else make_pipe(fds);
            if (i == 0 && streams.nonblocking_input && fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
                fail("fcntl");
            child[i] = fds[i == 0 ? 0 : 1];
            *mine[i] = fds[i == 0 ? 1 : 0];
            made[i] = true;
        } else if (kinds[i] != closed) {
            child[i] = kinds[i];
        }
    }
    if (!streams.input.empty()) write_all(in_, streams.input);
    if (!streams.input_open) close_input();
    if (streams.output_gone) close_output();
    pid_ = spawn_program(path, child[0], child[1], child[2], options);
    for (int i = 0; i < 3; ++i)
        if (made[i]) close(child[i]);
}

Spawned::~Spawned()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_program(pid_);
    }
    for (const int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

void Spawned::close_input()
{
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Spawned::close_output()
{
    if (out_ >= 0) close(out_);
    out_ = -1;
}

std::string Spawned::rest_of_output()
{
    return out_ >= 0 ? read_all(out_) : "";
}

std::string Spawned::errors()
{
    return err_ >= 0 ? read_all(err_) : "";
}

int Spawned::wait(int seconds, long* peak_rss_kib)
{
    const int code = wait_program_within(pid_, seconds, peak_rss_kib);
    pid_ = -1;
    return code;
}

Driven::~Driven()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_program(pid_);
    }
    for (const int fd : {out_, err_})
        if (fd >= 0) close(fd);
}

void Driven::start(const std::string& path, int in_fd, int out_fd, int err_fd,
                   const ChildOptions& options)
{
    pid_ = spawn_reader(path, in_fd, out_fd, err_fd, options, read_before_);
}

bool Driven::wait_until_reading(std::chrono::milliseconds timeout)
{
    // A write to a terminal or a socket can reach the reader after the write returns, so a read
    // can be asleep before the bytes are there: what counts is that they have been read, and
    // that a read is asleep after that, the next one. The output is taken as it comes and kept
    // for later, so that a program that writes more than its output holds goes on to its read;
    // a pipe that is to stay full is left alone.
    return wait_for(
        [&] {
            if (backlog_ == 0) early_ += ::drain(out_);
            return has_ended(pid_) ||
                   (bytes_read(pid_) - read_before_ >= sent_ && blocked_in_read(pid_));
        },
        timeout);
}

bool Driven::wait_until_asleep(std::chrono::milliseconds timeout)
{
    return wait_for([&] { return has_ended(pid_) || blocked_in_read(pid_); }, timeout);
}

bool Driven::wait_until_polling(std::chrono::milliseconds timeout)
{
    return wait_for([&] { return has_ended(pid_) || blocked_in_read(pid_, true); }, timeout);
}

std::string Driven::read_until(const std::string& want, std::chrono::milliseconds timeout)
{
    std::string seen = std::move(early_);
    early_.clear();
    return read_more_until(out_, std::move(seen), want, timeout);
}

std::string Driven::drain()
{
    std::string seen = std::move(early_);
    early_.clear();
    return seen + ::drain(out_);
}

bool Driven::running()
{
    return !has_ended(pid_);
}

int Driven::wait()
{
    const int code = wait_program_within(pid_, 30);
    pid_ = -1;
    return code;
}

std::string Driven::output()
{
    std::string seen = std::move(early_);
    early_.clear();
    return seen + read_all(out_);
}

std::string Driven::errors()
{
    return err_ < 0 ? "" : read_all(err_);
}

Terminal::Terminal(const std::string& path, Output output, const std::vector<std::string>& args,
                   const std::vector<std::string>& env)
{
    int slave = -1;
    make_terminal(master_, slave);
    termios mode{};
    if (tcgetattr(slave, &mode) != 0) fail("tcgetattr");
    eof_key_ = mode.c_cc[VEOF];
    stop_key_ = mode.c_cc[VSTOP];
    start_key_ = mode.c_cc[VSTART];
    // O_NONBLOCK belongs to the open terminal, which all three streams share.
    if ((output == Output::shared_nonblocking || output == Output::pipe_nonblocking) &&
        fcntl(slave, F_SETFL, O_NONBLOCK) != 0)
        fail("fcntl");
    int out[2] = {master_, slave};
    if (output == Output::pipe || output == Output::pipe_nonblocking) make_pipe(out);
    if (output == Output::full_pipe) backlog_ = make_full_pipe(out);
    if (output == Output::other_terminal) make_terminal(out[0], out[1]);
    if (output == Output::pipe_and_errors) make_pipe(out);
    int err[2] = {-1, -1};
    if (output == Output::pipe_and_errors) err[1] = out[1];
    else if (output == Output::shared_nonblocking) err[1] = slave;
    else make_pipe(err);
    ChildOptions options;
    options.args = args;
    options.env = env;
    out_ = out[0];
    err_ = err[0];
    start(path, slave, out[1], err[1], options);
    close(slave);
    if (out[1] != slave) close(out[1]);
    if (err[1] != out[1]) close(err[1]);
}

Terminal::~Terminal()
{
    if (out_ == master_) out_ = -1;  // closed once, as the master
    if (master_ >= 0) close(master_);
}

void Terminal::send(const std::string& keys)
{
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail("write to the terminal");
}

void Terminal::type(const std::string& keys)
{
    sent_ += keys.size();
    send(keys);
}

void Terminal::type_end_of_file()
{
    send(std::string(1, static_cast<char>(eof_key_)));  // read as no byte
}

void Terminal::stop_output()
{
    send(std::string(1, static_cast<char>(stop_key_)));
}

void Terminal::start_output()
{
    send(std::string(1, static_cast<char>(start_key_)));
}

void Terminal::set_raw(bool raw)
{
    // The master's mode is the terminal's: the program's end sees it.
    termios mode{};
    if (tcgetattr(master_, &mode) != 0) fail("tcgetattr");
    if (raw) {
        cooked_ = mode;
        cfmakeraw(&mode);
    } else {
        mode = cooked_;
    }
    if (tcsetattr(master_, TCSANOW, &mode) != 0) fail("tcsetattr");
}

void Terminal::set_timed_reads(unsigned char tenths)
{
    termios mode{};
    if (tcgetattr(master_, &mode) != 0) fail("tcgetattr");
    cfmakeraw(&mode);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = tenths;
    if (tcsetattr(master_, TCSANOW, &mode) != 0) fail("tcsetattr");
}

void Terminal::hang_up()
{
    if (out_ == master_) out_ = -1;
    close(master_);
    master_ = -1;
}

void Terminal::hang_up_output()
{
    if (out_ != master_) close(out_);
    out_ = -1;
}

Coprocess::Coprocess(const std::string& path, Input input, Output output,
                     const ChildOptions& options)
{
    int in[2] = {-1, -1};
    if (input == Input::pipe || input == Input::nonblocking_pipe) make_pipe(in);
    // O_NONBLOCK belongs to the open pipe, which the program shares.
    if (input == Input::nonblocking_pipe && fcntl(in[0], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
    if (input == Input::socket && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        fail("socketpair");
    if (input == Input::fifo) {
        const std::string fifo = (dir_.path() / "fifo").string();
        if (mkfifo(fifo.c_str(), 0600) != 0) fail("mkfifo");
        // Opened for reading first, without waiting for a writer; then its reads wait again.
        in[0] = open_or_fail(fifo, O_RDONLY | O_NONBLOCK);
        in[1] = open_or_fail(fifo, O_WRONLY);
        if (fcntl(in[0], F_SETFL, 0) != 0) fail("fcntl");
    }
    int out[2] = {-1, -1};
    if (output == Output::pipe) make_pipe(out);
    if (output == Output::terminal) make_terminal(out[0], out[1]);
    if (output == Output::full_device) out[1] = open_or_fail("/dev/full", O_WRONLY);
    if (output == Output::full_pipe) backlog_ = make_full_pipe(out);
    int err[2];
    make_pipe(err);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    start(path, in[0], out[1], err[1], options);
    close(in[0]);
    close(out[1]);
    close(err[1]);
}

Coprocess::~Coprocess()
{
    close_input();
}

void Coprocess::send(const std::string& data)
{
    // The output is read meanwhile and kept for later: a program may write more than its pipe
    // holds before it has taken all of `data`, and would wait on the test for ever. A write of
    // at most PIPE_BUF bytes does not wait once poll finds room. A pipe that is to stay full is
    // left alone.
    int out = backlog_ > 0 ? -1 : out_;
    for (size_t at = 0; at < data.size();) {
        pollfd p[2] = {{in_, POLLOUT, 0}, {out, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        if (p[1].revents) {
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n > 0) early_.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) out = -1;  // ended: poll it no more
        }
        if (p[0].revents) {
            const size_t piece = std::min<size_t>(data.size() - at, PIPE_BUF);
            const ssize_t n = write(in_, data.data() + at, piece);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The program has ended, and takes no more.
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
            if (n <= 0) fail("write");
            at += static_cast<size_t>(n);
        }
    }
    sent_ += data.size();
}

void Coprocess::close_input()
{
    if (in_ >= 0) close(in_);
    in_ = -1;
}
