// A word of 3 GiB through a pipe, longer than any buffer the scanner could hold, and than an
// int counts. Its output is checked as it streams, too long to keep. Minutes and GiBs, so this
// runs apart from the rest: `ctest --preset long`.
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

TEST(LongTokens, AWordOfGigabytesPassesInFlatMemory)
{
    const RunResult small = run_program(TALLY, "ab 1");
    ASSERT_EQ(small.exit_code, 0) << small.err;

    const uint64_t length = uint64_t{3} << 30;
    const auto start = std::chrono::steady_clock::now();
    Feed input("w", length);
    // A refill that turned quadratic would take days, and ends at the CPU-time limit instead.
    ChildOptions options;
    options.cpu_seconds = 300;
    Spawned::Streams streams;
    streams.in = input.read_end();
    Spawned program(TALLY, streams, options);
    input.close_read_end();

    // The word's letters, counted as they come, and what follows them.
    uint64_t letters = 0;
    std::string rest;
    std::vector<char> buf(size_t{1} << 20);
    for (ssize_t n; (n = read(program.output(), buf.data(), buf.size())) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (rest.empty() && buf[i] == 'w') ++letters;
            else if (rest.size() < 64) rest += buf[i];
        }
    }
    const std::string errors = program.errors();
    long peak_kib = 0;
    const int code = program.wait(600, &peak_kib);
    input.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << "3 GiB: status " << code << " in " << took.count() << " s, peak " << peak_kib
              << " KiB against " << small.peak_rss_kib << " KiB\n";

    EXPECT_EQ(letters, length);
    EXPECT_EQ(rest, "\n0  0");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(code, 0) << "above 128: ended by a signal, as at the CPU-time limit";
    EXPECT_LE(peak_kib, small.peak_rss_kib + 1024);
}

}  // namespace
