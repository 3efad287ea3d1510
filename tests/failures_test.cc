// What both programs meet alike: arguments, input that cannot be read, and output that cannot
// be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct Filter {
    std::string path;
    std::string input, kept;  // a short input, and what stays written when reading fails after it
    size_t summary;           // what the output of one line of letters has beyond that line
};

const std::vector<Filter> filters = {
    {UNCOMMENT, "kept /* gone */ text\n", "kept  text\n", 0},
    {TALLY, "abc 12\n", "abc\n12  12\n", 4},  // no summary line after a read error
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

TEST(Failures, AnInputThatCannotBeRead)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        RunOptions options;
        options.stdin_path = "/";
        const RunResult r = run_program(filter.path, options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "input in flex scanner failed\n");
        EXPECT_EQ(r.exit_code, 2);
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
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        // n - 1 letters and a newline, so that the output is n bytes.
        auto input_for_output = [&](size_t n) {
            return std::string(n - 1 - filter.summary, 'x') + "\n";
        };
        for (const size_t size : {size_t{8}, size_t{1} << 20}) {
            SCOPED_TRACE(size);
            RunOptions options;
            options.input = input_for_output(size);
            options.stdout_path = "/dev/full";
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.err, "write error: No space left on device\n");
            EXPECT_EQ(r.exit_code, 2);
        }
        // Around the stream's buffer sizes the last failure can happen before exit, when
        // nothing is left to flush; it is reported all the same.
        for (size_t size = 4094; size < 4100; ++size) {
            for (const size_t blocks : {1, 2, 3}) {
                SCOPED_TRACE(size * blocks);
                RunOptions options;
                options.input = input_for_output(size * blocks);
                options.stdout_path = "/dev/full";
                const RunResult r = run_program(filter.path, options);
                EXPECT_EQ(r.err.rfind("write error", 0), 0u) << r.err;
                EXPECT_EQ(r.exit_code, 2);
            }
        }
    }
}

}  // namespace
