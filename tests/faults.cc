// Loaded into a filter with LD_PRELOAD, this brings about failures that a test cannot otherwise
// count on, as the words of TEXTFILTERS_FAULTS in the environment name them:
// - "close": the close of standard output fails with EDQUOT once it has closed the descriptor,
//   as on a file system that reports a failed write-back only then;
// - "getsockopt": getsockopt(2) fails with ENOPROTOOPT, as for a socket whose type cannot be
//   told;
// - "interrupt": SIGALRM, which kills by default, is caught by a handler that does nothing and
//   leaves the system call it interrupted failing with EINTR, as a handler installed without
//   SA_RESTART does;
// - "write=LIST", "read=LIST": what the successive write(2) calls on standard output, or read(2)
//   calls on standard input, give; calls past the end of the list are made as asked. Each item
//   is "-", the call made as asked; a number, the call made for at most that many bytes, as a
//   pipe gives what has come, 0 too; or EAGAIN, EINTR, EIO, ENOMEM or ENOSPC, the call failing
//   with that errno.
// - "eof=LIST": the same for the successive reads on standard input that find its end, which
//   would give 0: as where a device fails once its data has come, or a socket is reset.
// - "poll=LIST": the same for the successive poll(2) calls on one descriptor, which is all the
//   programs poll, whether they wait or only ask; a number here is a call that gives at once
//   that many descriptors ready for what was asked, as where another reader takes the bytes
//   between the poll and the read.
//   An item followed by "*" goes on for every call after it: "poll=1*" is a poll that never
//   waits, as for a device without a poll method.
// - "fstat": fstat(2) of standard input fails with EIO, as on a FUSE file system that fails it.
// - "epoll": epoll_ctl(2) refuses to watch standard input with EPERM, as for a file without a
//   poll method.
//
// The calls are trapped where they are made, with a seccomp filter, so that each is seen
// wherever it is made, in the C library too, which an interposed function would miss. A call
// made after one that failed, but for one that was interrupted or would have waited, is made all
// the same; the first such call is told on standard error: "faults: a write after a failed
// write", "faults: a read after a failed read".
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

const char* asked(const char* fault)
{
    const char* faults = std::getenv("TEXTFILTERS_FAULTS");
    return faults ? std::strstr(faults, fault) : nullptr;
}

const bool close_fails = asked("close");
// Set in set_up(), which may run before the initializers here.
bool fstat_fails, epoll_refuses;

// The numbers under which the C library may make fstat(2).
const long fstat_calls[] = {
#ifdef SYS_fstat
    SYS_fstat,
#endif
#ifdef SYS_fstat64
    SYS_fstat64,
#endif
#ifdef SYS_newfstatat
    SYS_newfstatat,
#endif
#ifdef SYS_fstatat64
    SYS_fstatat64,
#endif
#ifdef SYS_statx
    SYS_statx,
#endif
};

// The outcomes of the calls on one descriptor, parsed before anything is trapped.
struct Calls {
    static constexpr long make = LONG_MIN;
    static constexpr int most = 32;
    long outcome[most] = {};  // make, a byte count (0 and up), or an errno negated
    int listed = 0, made = 0;
    bool repeated = false;    // the last outcome listed goes on for every call after it
    bool failed = false;      // a call failed, and one after it is news
    bool told = false;        // which is told once
    int shadow = -1;          // the same open file, for the calls made on the program's behalf
    const char* after = "";   // what is told of a call after a failure
};

Calls writes, reads, ends, polls;

// The outcome listed for the next of `calls`.
long next(Calls& calls)
{
    const int at = calls.made < calls.listed ? calls.made : calls.repeated ? calls.listed - 1 : -1;
    ++calls.made;
    return at < 0 ? Calls::make : calls.outcome[at];
}

bool parse(const char* fault, Calls& calls)
{
    const char* at = asked(fault);
    if (!at) return false;
    at += std::strlen(fault);
    while (*at && *at != ' ' && calls.listed < Calls::most) {
        const size_t length = std::strcspn(at, ",* ");
        static const struct { const char* name; int value; } errnos[] = {
            {"EAGAIN", EAGAIN}, {"EINTR", EINTR}, {"EIO", EIO}, {"ENOSPC", ENOSPC},
            {"ENOMEM", ENOMEM}};
        long outcome = Calls::make;
        if (*at >= '0' && *at <= '9') outcome = std::strtol(at, nullptr, 10);
        for (const auto& e : errnos)
            if (std::strlen(e.name) == length && std::strncmp(at, e.name, length) == 0)
                outcome = -e.value;
        calls.outcome[calls.listed++] = outcome;
        at += length;
        if (*at == '*') {
            calls.repeated = true;
            ++at;
            break;
        }
        if (*at == ',') ++at;
    }
    return true;
}

// Where the trapped call's arguments are, and where its result goes.
#if defined(__x86_64__)
#define TRAPPED_ARCH AUDIT_ARCH_X86_64
greg_t& reg(ucontext_t* c, int i)
{
    static const int regs[] = {REG_RAX, REG_RDI, REG_RSI, REG_RDX};
    return c->uc_mcontext.gregs[regs[i]];
}
#elif defined(__i386__)
#define TRAPPED_ARCH AUDIT_ARCH_I386
greg_t& reg(ucontext_t* c, int i)
{
    static const int regs[] = {REG_EAX, REG_EBX, REG_ECX, REG_EDX};
    return c->uc_mcontext.gregs[regs[i]];
}
#elif defined(__aarch64__)
#define TRAPPED_ARCH AUDIT_ARCH_AARCH64
unsigned long long& reg(ucontext_t* c, int i) { return c->uc_mcontext.regs[i == 0 ? 0 : i - 1]; }
#endif
// reg(c, 0) is the result, reg(c, 1) to reg(c, 3) the first three arguments.

// Where calls cannot be trapped, on another architecture or a kernel without seccomp filters,
// the program ends at once with status 125, which tests take as the sign to skip.
[[noreturn]] void cannot_trap()
{
    static const char why[] = "faults: cannot trap system calls here\n";
    if (write(STDERR_FILENO, why, sizeof why - 1) < 0) std::abort();
    _exit(125);
}

#ifdef TRAPPED_ARCH
void tell(const char* what)
{
    syscall(SYS_write, STDERR_FILENO, what, std::strlen(what));
}

bool is_poll(long number)
{
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// A trapped poll of one descriptor, made again with a second entry that poll ignores, which the
// filter lets through; or given the outcome listed.
void on_poll(ucontext_t* c, long number)
{
    pollfd* const fds = reinterpret_cast<pollfd*>(reg(c, 1));
    const long outcome = next(polls);
    if (outcome != Calls::make && outcome < 0) {
        reg(c, 0) = outcome;
        return;
    }
    if (outcome != Calls::make) {
        fds[0].revents = fds[0].events;
        reg(c, 0) = outcome;
        return;
    }
    int timeout = -1;  // ppoll's null timeout
    if (number != SYS_ppoll) {
        timeout = static_cast<int>(reg(c, 3));
    } else if (const timespec* t = reinterpret_cast<const timespec*>(reg(c, 3))) {
        timeout = static_cast<int>(t->tv_sec * 1000 + t->tv_nsec / 1000000);
    }
    pollfd two[2] = {fds[0], {-1, 0, 0}};
    const int n = poll(two, 2, timeout);
    reg(c, 0) = n < 0 ? -errno : n;
    fds[0].revents = two[0].revents;
}

bool is_fstat(long number)
{
    for (const long fstat : fstat_calls)
        if (number == fstat) return true;
    return false;
}

void on_trap(int, siginfo_t* info, void* context)
{
    const int saved = errno;
    ucontext_t* const c = static_cast<ucontext_t*>(context);
    if (is_poll(info->si_syscall)) {
        on_poll(c, info->si_syscall);
        errno = saved;
        return;
    }
    if (is_fstat(info->si_syscall) || info->si_syscall == SYS_epoll_ctl) {
        reg(c, 0) = is_fstat(info->si_syscall) ? -EIO : -EPERM;
        return;
    }
    Calls& calls = info->si_syscall == SYS_write ? writes : reads;
    if (calls.failed && !calls.told) {
        tell(calls.after);
        calls.told = true;
    }
    long outcome = next(calls);
    if (outcome == Calls::make || outcome >= 0) {
        long count = static_cast<long>(reg(c, 3));
        if (outcome >= 0 && outcome < count) count = outcome;
        const long n = syscall(info->si_syscall, calls.shadow, reg(c, 2), count);
        reg(c, 0) = n < 0 ? -errno : n;
        // A read that finds the end of the input, asked for bytes, gives what `ends` lists.
        const bool end = n == 0 && count > 0 && &calls == &reads &&
                         (ends.made < ends.listed || ends.repeated);
        outcome = end ? next(ends) : Calls::make;
    }
    if (outcome < 0 && outcome != Calls::make) {
        reg(c, 0) = outcome;
        calls.failed = calls.failed || (outcome != -EINTR && outcome != -EAGAIN);
    }
    errno = saved;
}

// Traps write(2) on standard output, read(2) on standard input and poll(2) of one descriptor,
// fstat(2) and epoll_ctl(2) on standard input, as asked; every other call, and every call of
// another architecture's numbering, goes through. Each rule is five instructions: the call's
// number, then the argument that names the descriptor, or how many, then the trap.
void trap(bool on_writes, bool on_reads, bool on_polls)
{
    struct sigaction action {};
    action.sa_sigaction = on_trap;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0) std::abort();
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TRAPPED_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    auto rule = [&](long number, unsigned argument, unsigned value) {
        const sock_filter five[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                     static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * argument)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };
        filter.insert(filter.end(), std::begin(five), std::end(five));
    };
    if (on_writes) rule(SYS_write, 0, STDOUT_FILENO);
    if (on_reads) rule(SYS_read, 0, STDIN_FILENO);
    if (on_polls) {
#ifdef SYS_poll
        rule(SYS_poll, 1, 1);
#endif
        rule(SYS_ppoll, 1, 1);
    }
    if (fstat_fails)
        for (const long fstat : fstat_calls) rule(fstat, 0, STDIN_FILENO);
    if (epoll_refuses) rule(SYS_epoll_ctl, 2, STDIN_FILENO);
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        cannot_trap();
}
#endif

[[gnu::constructor]] void set_up()
{
    if (asked("interrupt")) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        if (sigaction(SIGALRM, &action, nullptr) != 0) std::abort();
    }
    fstat_fails = asked("fstat");
    epoll_refuses = asked("epoll");
    const bool on_writes = parse("write=", writes);
    const bool on_ends = parse("eof=", ends);
    const bool on_reads = parse("read=", reads) || on_ends;
    const bool on_polls = parse("poll=", polls);
    if (!on_writes && !on_reads && !on_polls && !fstat_fails && !epoll_refuses) return;
#ifdef TRAPPED_ARCH
    writes.after = "faults: a write after a failed write\n";
    reads.after = "faults: a read after a failed read\n";
    // Far above the descriptors that the program uses, and closed at an exec.
    writes.shadow = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 100);
    reads.shadow = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 100);
    trap(on_writes, on_reads, on_polls);
#else
    cannot_trap();
#endif
}

}  // namespace

const bool getsockopt_fails = asked("getsockopt");

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    using Getsockopt = int (*)(int, int, int, void*, socklen_t*);
    static const auto next = reinterpret_cast<Getsockopt>(dlsym(RTLD_NEXT, "getsockopt"));
    if (!getsockopt_fails) return next(fd, level, name, value, length);
    errno = ENOPROTOOPT;
    return -1;
}

extern "C" int close(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    const int result = next(fd);
    if (fd != STDOUT_FILENO || !close_fails || result != 0) return result;
    errno = EDQUOT;
    return -1;
}
