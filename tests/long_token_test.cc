// Words as long as the scanner's buffer can hold, and longer: the buffer's size is an int, so
// it grows to about 1.8 GiB and no further. Minutes and GiBs each, so these run apart from the
// rest: `ctest --preset long`.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

TEST(LongTokens, AWordUpToTheBuffersCeiling)
{
    struct Word {
        uint64_t mib;
        bool fits;
    };
    for (const Word& word : {Word{1536, true}, Word{2100, false}}) {
        SCOPED_TRACE("a word of " + std::to_string(word.mib) + " MiB");
        const uint64_t length = word.mib << 20;
        const auto start = std::chrono::steady_clock::now();
        Feed input("w", length);
        int out[2], err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        // A word of 1.5 GiB takes about a minute and a half; a refill that turned quadratic
        // would take days, and ends at the CPU-time limit instead.
        ChildOptions options;
        options.cpu_seconds = 300;
        const pid_t pid = spawn_program(TALLY, input.read_end(), out[1], err[1], options);
        input.close_read_end();
        close(out[1]);
        close(err[1]);

        // The output is far too long to keep: count the word's letters, keep what follows.
        uint64_t letters = 0;
        std::string rest;
        std::vector<char> buf(size_t{1} << 20);
        for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) > 0;) {
            for (ssize_t i = 0; i < n; ++i) {
                if (rest.empty() && buf[i] == 'w') ++letters;
                else if (rest.size() < 64) rest += buf[i];
            }
        }
        close(out[0]);
        const std::string errors = read_all(err[0]);
        close(err[0]);
        const int code = wait_program(pid);
        input.finish();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::cout << word.mib << " MiB: status " << code << " in " << took.count() << " s\n";

        if (word.fits) {
            EXPECT_EQ(letters, length);
            EXPECT_EQ(rest, "\n0  0");
            EXPECT_EQ(errors, "");
            EXPECT_EQ(code, 0) << "above 128: ended by a signal, as at the CPU-time limit";
        } else {
            EXPECT_EQ(letters, 0u);
            EXPECT_EQ(rest, "");
            EXPECT_EQ(errors, "fatal error - scanner input buffer overflow\n");
            EXPECT_EQ(code, 2);
        }
    }
}

}  // namespace
