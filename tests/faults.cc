// Loaded into a filter with LD_PRELOAD, this brings about failures that a test cannot otherwise
// count on, as TEXTFILTERS_FAULTS in the environment names them:
// - "close": the close of standard output fails with EDQUOT once it has closed the descriptor,
//   as on a file system that reports a failed write-back only then;
// - "interrupt": SIGALRM, which kills by default, is caught by a handler that does nothing and
//   leaves the system call it interrupted failing with EINTR, as a handler installed without
//   SA_RESTART does.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

bool asked(const char* fault)
{
    const char* faults = std::getenv("TEXTFILTERS_FAULTS");
    return faults && std::strstr(faults, fault);
}

const bool close_fails = asked("close");

[[gnu::constructor]] void set_up()
{
    if (!asked("interrupt")) return;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    if (sigaction(SIGALRM, &action, nullptr) != 0) std::abort();
}

}  // namespace

extern "C" int close(int fd)
{
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    const int result = next(fd);
    if (fd != STDOUT_FILENO || !close_fails || result != 0) return result;
    errno = EDQUOT;
    return -1;
}
