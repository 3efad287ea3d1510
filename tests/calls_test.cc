// The system calls that the programs make for their input and output, as strace counts them:
// what a read costs from a file, and how output goes out while input is ready.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cases.h"
#include "run_program.h"

namespace {

const std::string strace = STRACE;  // empty where it was not found

// Runs `path` with `options` under strace, which writes a line for each system call to `log`.
// LeakSanitizer, in a sanitized build, refuses to run under a tracer, and is left out.
RunResult traced(const std::string& path, RunOptions options, const std::string& log)
{
    std::vector<std::string> args = {"-qq", "-o", log, "--", path};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = args;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    return run_program(strace, options);
}

// Whether strace can trace a program here, as it cannot where ptrace is denied; its reason if
// not.
std::string cannot_trace()
{
    if (strace.empty()) return "strace was not found (Debian package strace)";
    const RunResult r = traced(TALLY, {}, "/dev/null");
    return r.exit_code == 0 ? "" : "strace cannot trace here: " + r.err;
}

// How many calls of each system call `path` made with `options`: read and write by descriptor,
// as "read(0" and "write(1", every other call by its name. With `written`, what each write(2)
// to standard output gave, in order.
std::map<std::string, int> calls(const std::string& path, const RunOptions& options,
                                 std::vector<long>* written = nullptr)
{
    const TempDir dir;
    const std::string log = dir.path() / "calls";
    const RunResult r = traced(path, options, log);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, int> count;
    std::ifstream calls(log);
    for (std::string line; std::getline(calls, line);) {
        const std::string name = line.substr(0, line.find('('));
        const std::string call = name == "read" || name == "write"
                                     ? line.substr(0, line.find_first_of(",)"))
                                     : name;
        ++count[call];
        if (written && call == "write(1")
            written->push_back(std::stol(line.substr(line.rfind(" = ") + 3)));
    }
    return count;
}

const std::vector<std::string> programs = {UNCOMMENT, TALLY};

// Whether the call `name` may be the sanitizer runtime's own: in a sanitized build it maps and
// unmaps memory as it likes, more on one input than on another.
bool runtimes_own(const std::string& name)
{
#ifdef SANITIZED_BUILD
    return name == "mmap" || name == "munmap" || name == "mprotect" || name == "madvise" ||
           name == "brk";
#else
    static_cast<void>(name);
    return false;
#endif
}

// A loop device over the file `backing`, set up by the test and taken down at its end; where
// none can be had, why() says why.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing)
    {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int file = open(backing.c_str(), O_RDONLY | O_CLOEXEC);
        if (control < 0 || file < 0) {
            why_ = std::string("/dev/loop-control cannot be opened: ") + std::strerror(errno);
        }
        // Another test may take the free device first: then it is asked again.
        for (int tries = 0; why_.empty() && device_ < 0 && tries < 20; ++tries) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                why_ = std::string("no free loop device: ") + std::strerror(errno);
                break;
            }
            path_ = "/dev/loop" + std::to_string(number);
            const int device = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (device < 0) {
                why_ = path_ + " cannot be opened: " + std::strerror(errno);
                break;
            }
            if (ioctl(device, LOOP_SET_FD, file) == 0) {
                device_ = device;
            } else {
                close(device);
                if (errno != EBUSY) why_ = std::string("LOOP_SET_FD: ") + std::strerror(errno);
            }
        }
        if (why_.empty() && device_ < 0) why_ = "every loop device was taken";
        for (const int fd : {control, file})
            if (fd >= 0) close(fd);
    }
    ~LoopDevice()
    {
        if (device_ < 0) return;
        ioctl(device_, LOOP_CLR_FD, 0);
        close(device_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& why() const { return why_; }  // empty where the device is set up
    const std::string& path() const { return path_; }

private:
    std::string why_, path_;
    int device_ = -1;
};

// From a regular file a read takes 8 KiB, and no other call is made per read: nothing asks
// whether a read would wait, as poll cannot tell for a file, and only a short read, or one that
// reaches the file's size, which an ordinary file gives at its end, writes out the output
// before the next one. So the output goes out in whole blocks of 8 KiB, but for the last. The
// sanitizer runtime's memory calls are its own, and not counted.
TEST(SystemCalls, FromAFileOnlyTheReadsGrowWithTheInput)
{
    const std::string why = cannot_trace();
    if (!why.empty()) GTEST_SKIP() << why;
    const TempDir dir;
    const std::string small = dir.path() / "small", large = dir.path() / "large";
    const std::string unit = "int a; /* b */ c = 12; // d\n";
    write_fixture(small, [&](std::ostream& file) { file << unit; });
    size_t size = 0;
    write_fixture(large, [&](std::ostream& file) { size = write_repeated(file, unit, 1 << 20); });
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        std::map<std::string, int> counts[2];
        std::vector<long> written;
        for (const int i : {0, 1}) {
            RunOptions options;
            options.stdin_path = i == 0 ? small : large;
            options.stdout_path = dir.path() / "out";
            counts[i] = calls(program, options, i == 1 ? &written : nullptr);
        }
        // The last block is written before the read that finds the end; tally's summary after.
        const size_t last_ones = program == TALLY ? 2 : 1;
        ASSERT_GT(written.size(), last_ones);
        for (size_t i = 0; i + last_ones < written.size(); ++i)
            EXPECT_EQ(written[i], static_cast<long>(block_size))
                << "write " << i + 1 << " of " << written.size();
        std::set<std::string> names;
        for (const auto& count : counts)
            for (const auto& [name, n] : count) names.insert(name);
        for (const std::string& name : names) {
            if (name == "read(0" || name == "write(1" || runtimes_own(name)) continue;
            EXPECT_EQ(counts[1][name], counts[0][name]) << name << " for " << size << " bytes";
        }
        EXPECT_LE(counts[1]["read(0"], static_cast<int>(size / read_size + 2));
    }
}

// While the input has bytes ready, the output goes out in whole blocks of 8 KiB, in every
// buffering that stdbuf can ask for: a read that does not wait costs no write, and a line or a
// byte needs no write of its own. The input is in a pipe, all of it before the program starts;
// or in sequenced packets with an empty one after each, which is received again without a write
// either.
TEST(SystemCalls, WhileTheInputIsReadyTheOutputGoesOutInBlocks)
{
    const std::string why = cannot_trace();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string input;
    while (input.size() < 60000) input += "/* COMMENT */ 7\n";  // one short line out of each
    for (const std::string& program : programs) {
        const std::string output = run_program(program, input).out;
        for (const std::string buffering : {"", "-oL", "-o0"}) {
            SCOPED_TRACE(program + (buffering.empty() ? "" : " under stdbuf " + buffering));
            Pipe holding;
            write_all(holding.end[1].get(), input);
            holding.end[1].reset();
            const Start start = under_stdbuf(program, buffering);
            RunOptions options;
            options.stdin_fd = holding.end[0].get();
            options.args = start.args;
            const int writes = calls(start.path, options)["write(1"];
            EXPECT_GE(writes, 1);
            EXPECT_LE(writes, static_cast<int>(output.size() / block_size + 1))
                << output.size() << " bytes of output";
        }
        SCOPED_TRACE(program + " from packets");
        int sock[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock), 0);
        const int size = 1 << 20;
        ASSERT_EQ(setsockopt(sock[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        for (size_t at = 0; at < input.size(); at += 4096) {
            const std::string record = input.substr(at, 4096);
            ASSERT_EQ(send(sock[0], record.data(), record.size(), 0),
                      static_cast<ssize_t>(record.size()));
            ASSERT_EQ(send(sock[0], "", 0, 0), 0);
        }
        close(sock[0]);
        RunOptions options;
        options.stdin_fd = sock[1];
        std::vector<long> written;
        calls(program, options, &written);
        close(sock[1]);
        EXPECT_LE(written.size(), output.size() / block_size + 1)
            << output.size() << " bytes of output";
    }
}

// A block device, here a loop device over a file, is read as a file is: no call asks whether a
// read would wait, and the output goes out in whole blocks of 8 KiB, but for the last.
TEST(SystemCalls, ABlockDeviceIsReadAsAFile)
{
    const std::string why = cannot_trace();
    if (!why.empty()) GTEST_SKIP() << why;
    const TempDir dir;
    const std::string backing = dir.path() / "backing";
    // A whole number of the device's sectors, with much less output than input per read.
    write_fixture(backing, [&](std::ostream& file) {
        write_repeated(file, "ab /* cdefgh */ 12\n", 20 * 8192);
    });
    LoopDevice device(backing);
    if (!device.why().empty()) GTEST_SKIP() << device.why();
    for (const std::string& program : programs) {
        SCOPED_TRACE(program + " < " + device.path());
        RunOptions options;
        options.stdin_path = device.path();
        std::vector<long> written;
        const std::map<std::string, int> count = calls(program, options, &written);
        EXPECT_EQ(count.count("poll") + count.count("ppoll"), 0u) << "a poll before a read";
        const size_t last_ones = program == TALLY ? 2 : 1;
        ASSERT_GT(written.size(), last_ones);
        for (size_t i = 0; i + last_ones < written.size(); ++i)
            EXPECT_EQ(written[i], static_cast<long>(block_size))
                << "write " << i + 1 << " of " << written.size();
    }
}

// A device without a poll method, as /dev/hwrng, whose blocking reads sleep in the device while
// poll says "ready": the output of each read is written before the next, which may wait long.
// The program runs until its output goes away after the first write.
TEST(SystemCalls, FromADeviceWithoutAPollMethodEachReadsOutputIsWrittenFirst)
{
    const std::string why = cannot_trace();
    if (!why.empty()) GTEST_SKIP() << why;
    const int device = open("/dev/hwrng", O_RDONLY | O_CLOEXEC);
    if (device < 0) GTEST_SKIP() << "/dev/hwrng cannot be opened: " << std::strerror(errno);
    close(device);
    for (const std::string& program : programs) {
        SCOPED_TRACE(program + " < /dev/hwrng");
        const TempDir dir;
        const std::string log = dir.path() / "calls";
        ChildOptions child;
        child.args = {"-qq", "-o", log, "-e", "trace=read,write", "--", program};
        Spawned::Streams streams;
        streams.in_path = "/dev/hwrng";
        streams.err = Spawned::closed;
        Spawned traced(strace, streams, child);
        char some[1];
        EXPECT_EQ(read(traced.output(), some, 1), 1);
        traced.close_output();  // the next write ends it
        EXPECT_EQ(traced.wait(60), 128 + SIGPIPE);
        std::ifstream calls(log);
        int reads = 0;
        for (std::string line; std::getline(calls, line) && line.rfind("write(1,", 0) != 0;)
            reads += line.rfind("read(0,", 0) == 0;
        EXPECT_EQ(reads, 1) << "reads before the first write";
    }
}

}  // namespace
