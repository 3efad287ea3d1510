// What both programs meet alike: arguments, input that cannot be read, and output that cannot
// be written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct Filter {
    std::string path;
    std::string input, kept;  // a short input, and what stays written when reading fails after it
    size_t summary;           // what the output of one line of letters has beyond that line
    std::string line;         // a line with output, repeated without end
};

const std::vector<Filter> filters = {
    {UNCOMMENT, "kept /* gone */ text\n", "kept  text\n", 0, "int a; // note\n"},
    {TALLY, "abc 12\n", "abc\n12  12\n", 4, "abc 12\n"},  // no summary after a read error
};

// Only standard input is read: a file named on the command line is not opened, and an option is
// neither obeyed nor refused.
TEST(Arguments, AreIgnored)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const RunResult plain = run_program(filter.path, filter.input);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"/"}, {"/nonexistent"}, {"--help"}, {"-", "-x", ""}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            const RunResult r = run_program(filter.path, filter.input, args);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exit_code, 0);
        }
    }
}

TEST(Failures, StandardStreamsThatCannotBeUsed)
{
    struct Stream {
        const char* what;
        void (*set_up)(RunOptions&);
        std::string err;
    };
    const std::vector<Stream> streams = {
        {"standard input is a directory", [](RunOptions& o) { o.stdin_path = "/"; },
         "input in flex scanner failed\n"},
        {"standard input is closed", [](RunOptions& o) { o.close_stdin = true; },
         "input in flex scanner failed\n"},
        {"standard output is closed", [](RunOptions& o) { o.close_stdout = true; },
         "write error: Bad file descriptor\n"},
    };
    for (const Filter& filter : filters) {
        for (const Stream& stream : streams) {
            SCOPED_TRACE(filter.path + ": " + stream.what);
            RunOptions options;
            options.input = filter.input;
            stream.set_up(options);
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, stream.err);
            EXPECT_EQ(r.exit_code, 2);
        }
    }
}

TEST(Failures, AReadErrorAfterSomeInput)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        RunOptions options;
        options.stdin_fd = failing_input(filter.input);
        const RunResult r = run_program(filter.path, options);
        close(options.stdin_fd);
        EXPECT_EQ(r.out, filter.kept);
        EXPECT_EQ(r.err, "input in flex scanner failed\n");
        EXPECT_EQ(r.exit_code, 2);
    }
}

TEST(Failures, AWriteThatFails)
{
    // Around the stream's buffer sizes the failure can come at a write during the scan or at
    // the flush at exit, with nothing left to flush; the reason is known either way.
    std::vector<size_t> sizes = {8, size_t{1} << 20};
    for (size_t size = 4094; size < 4100; ++size)
        for (const size_t blocks : {1, 2, 3}) sizes.push_back(size * blocks);
    for (const Filter& filter : filters) {
        for (const size_t size : sizes) {
            SCOPED_TRACE(filter.path + ", output of " + std::to_string(size) + " bytes");
            RunOptions options;
            // size - 1 letters and a newline make an output of `size` bytes.
            options.input = std::string(size - 1 - filter.summary, 'x') + "\n";
            options.stdout_path = "/dev/full";
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.err, "write error: No space left on device\n");
            EXPECT_EQ(r.exit_code, 2);
        }
    }
}

// The flush that stdio makes on its own before it reads a terminal, of an output that is
// line-buffered, is a write like any other: when it fails, the program ends as at any failed
// write, though the output takes bytes again by the time of the next write.
TEST(Failures, AWriteThatFailsBeforeTheTerminalIsRead)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        // The text before the line comment waits in the buffer without a newline, for the flush
        // before the next read, while the pipe is full.
        Terminal terminal(STDBUF, Terminal::Output::full_pipe, {"-oL", filter.path});
        terminal.type("a // note\n");
        ASSERT_TRUE(terminal.wait_until_reading());
        EXPECT_EQ(terminal.drain(), std::string(terminal.backlog(), '#'));
        if (terminal.running()) {  // one that saw the failure at once has ended already
            terminal.type("b\n");
            ASSERT_TRUE(terminal.wait_until_reading());
            terminal.type_end_of_file();
        }
        EXPECT_EQ(terminal.wait(), 2);
        EXPECT_EQ(terminal.errors(), "write error: Resource temporarily unavailable\n");
        EXPECT_EQ(terminal.output(), "") << "written after the failure";
    }
}

// From a limit at which the loader cannot even map the C library up to a stretch of limits that
// are enough: each run starts and works, or ends at flex's first allocation with its message, or
// is refused by the dynamic loader. None may die by a signal. Where that stretch begins depends
// on the libraries linked: clang, unlike Debian's g++, links libstdc++ even when it is unused.
TEST(Failures, AnAddressSpaceTooSmallToStart)
{
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer runtime cannot run under an address-space limit";
#endif
    const rlim_t low = rlim_t{1} << 20, ceiling = rlim_t{16} << 20, step = 4096;
    const int enough = 256;  // limits in a row that work: 1 MiB of them
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const RunResult plain = run_program(filter.path, filter.input);
        int refused = 0, out_of_memory = 0, worked = 0, in_a_row = 0;
        for (rlim_t limit = low; limit <= ceiling && in_a_row < enough; limit += step) {
            SCOPED_TRACE("RLIMIT_AS of " + std::to_string(limit / 1024) + " KiB");
            RunOptions options;
            options.input = filter.input;
            options.address_space = limit;
            const RunResult r = run_program(filter.path, options);
            in_a_row = r.exit_code == 0 ? in_a_row + 1 : 0;
            if (r.exit_code == 127) {
                ++refused;
            } else if (r.exit_code == 2) {
                ++out_of_memory;
                EXPECT_EQ(r.out, "");
                EXPECT_TRUE(r.err == "out of dynamic memory in yyensure_buffer_stack()\n" ||
                            r.err == "out of dynamic memory in yy_create_buffer()\n")
                    << r.err;
            } else {
                ++worked;
                EXPECT_EQ(r.exit_code, 0);
                EXPECT_EQ(r.out, plain.out);
                EXPECT_EQ(r.err, "");
            }
            if (limit == low) {
                EXPECT_EQ(r.exit_code, 127) << "the sweep starts too high";
            }
        }
        EXPECT_EQ(in_a_row, enough) << "no stretch of limits that are enough below the ceiling";
        EXPECT_GT(out_of_memory, 0) << "no limit reached flex's first allocation";
        std::cout << filter.path << ": " << refused << " refused by the loader, " << out_of_memory
                  << " out of memory, " << worked << " worked\n";
    }
}

// On an endless input the first failed write ends the program, as it ends cat: it does not
// read on to an end that never comes.
TEST(Failures, AnEndlessInputStopsAtTheFirstFailedWrite)
{
    struct Output {
        const char* what;
        bool full_device;     // /dev/full, or a pipe whose reader leaves after a few bytes
        bool ignore_sigpipe;
        int exit_code;
        std::string err;
    };
    const std::vector<Output> outputs = {
        {"the reader leaves", false, false, 128 + SIGPIPE, ""},
        {"the reader leaves, SIGPIPE ignored", false, true, 2, "write error: Broken pipe\n"},
        {"the device is full", true, false, 2, "write error: No space left on device\n"},
    };
    for (const Filter& filter : filters) {
        for (const Output& output : outputs) {
            SCOPED_TRACE(filter.path + ": " + output.what);
            Feed input(filter.line);
            int out[2] = {-1, -1}, err[2];
            ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
            if (output.full_device) out[1] = open("/dev/full", O_WRONLY | O_CLOEXEC);
            else ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            ChildOptions child;
            child.ignore_sigpipe = output.ignore_sigpipe;
            const pid_t pid = spawn_program(filter.path, input.read_end(), out[1], err[1], child);
            input.close_read_end();
            close(out[1]);
            close(err[1]);

            uint64_t before = 0;  // what the program had taken when its output went away
            if (!output.full_device) {
                char some[16];
                EXPECT_GT(read(out[0], some, sizeof some), 0);
                close(out[0]);
                before = input.written();
            }
            EXPECT_EQ(wait_program_within(pid, 20), output.exit_code);
            EXPECT_EQ(read_all(err[0]), output.err);
            close(err[0]);
            // The pipe's buffer, one read and one output block: a few dozen KiB.
            EXPECT_LE(input.finish() - before, uint64_t{256} << 10);
        }
    }
}

}  // namespace
