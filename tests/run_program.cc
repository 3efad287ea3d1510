#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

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

}  // namespace

pid_t spawn_program(const std::string& path, int in_fd, int out_fd, int err_fd,
                    rlim_t address_space, const std::vector<std::string>& args)
{
    // The test process ignores SIGPIPE so that a child that stops reading cannot kill it; the
    // child gets the default disposition back, as it would have from a shell.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // fork, not posix_spawn: a child that shares its parent's memory until exec (vfork) is
    // charged the parent's peak RSS, which would hide the child's own.
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        rlimit limit{address_space, address_space};
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
            std::signal(SIGPIPE, SIG_DFL) == SIG_ERR ||
            (address_space && setrlimit(RLIMIT_AS, &limit) != 0))
            _exit(126);
        execv(path.c_str(), argv.data());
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

    const pid_t pid =
        spawn_program(path, in[0], out[1], err[1], options.address_space, options.args);
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult result;
    pump(in[1], options.input, out[0], result.out, err[0], result.err);
    result.exit_code = wait_program(pid, &result.peak_rss_kib);
    return result;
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

Terminal::Terminal(const std::string& path)
{
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    termios mode{};
    if (tcgetattr(slave, &mode) != 0) fail("tcgetattr");
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (tcsetattr(slave, TCSANOW, &mode) != 0) fail("tcsetattr");
    eof_key_ = mode.c_cc[VEOF];
    if (fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(slave, F_SETFD, FD_CLOEXEC) != 0)
        fail("fcntl");
    int err[2];
    make_pipe(err);
    pid_ = spawn_program(path, slave, slave, err[1]);
    close(slave);
    close(err[1]);
    err_ = err[0];
}

Terminal::~Terminal()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_program(pid_);
    }
    close(master_);
    close(err_);
}

void Terminal::type(const std::string& keys)
{
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail("write to the terminal");
}

void Terminal::type_end_of_file()
{
    type(std::string(1, static_cast<char>(eof_key_)));
}

std::string Terminal::read_until(const std::string& want)
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

bool Terminal::running()
{
    siginfo_t info{};  // WNOWAIT leaves an ended child to wait()
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

int Terminal::wait()
{
    const int code = wait_program(pid_);
    pid_ = -1;
    return code;
}

std::string Terminal::errors()
{
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    return err;
}
