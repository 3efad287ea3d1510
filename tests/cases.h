// Inputs that the suites share: tables of cases, with the complete output that a program must
// write for each, inputs built of repeated units, and lines typed into a pipe.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"

struct Case {
    std::string in, out;
};

// Each input must give exactly its output, nothing on standard error, and exit status 0.
inline void expect_cases(const std::string& program, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const RunResult r = run_program(program, c.in);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

// The 256 byte values in order.
inline std::string all_bytes()
{
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

// Writes a fixture file with `fill`. A write that fails, as on a full disk, ends the test with
// the system's reason, instead of leaving a short file to be taken for the program's fault.
inline void write_fixture(const std::string& path, const std::function<void(std::ostream&)>& fill)
{
    std::ofstream file(path, std::ios::binary);
    fill(file);
    file.close();
    if (!file)
        throw std::runtime_error("writing the fixture " + path + " failed: " +
                                 std::strerror(errno));
}

// Writes `unit` over and over to `file`, whole units, `total` bytes or a little more; returns
// how many bytes.
inline size_t write_repeated(std::ostream& file, const std::string& unit, size_t total)
{
    std::string block;
    while (block.size() < (1u << 20)) block += unit;
    size_t n = 0;
    for (; n < total && file; n += block.size()) file << block;
    return n;
}

// How standard output is buffered when it is not a terminal: as stdio does by itself, or a line
// at a time under `stdbuf -oL`.
enum class Buffering { blocks, lines };

// Whole lines typed at a terminal, their output, and what follows the end of input.
struct Typing {
    std::string lines, written, rest;
};

// Types `t.lines` at a terminal, with standard output a pipe. Their output comes at once under
// Buffering::lines; with Buffering::blocks it waits in the program's buffer until the end of
// input.
inline void expect_typed_into_a_pipe(const std::string& program, Buffering buffering,
                                     const Typing& t)
{
    const bool by_lines = buffering == Buffering::lines;
    Terminal terminal(by_lines ? STDBUF : program, Terminal::Output::pipe,
                      by_lines ? std::vector<std::string>{"-oL", program}
                               : std::vector<std::string>{});
    terminal.type(t.lines);
    if (by_lines)
        EXPECT_EQ(terminal.read_until(t.written), t.written);
    else  // half a second is ample for a line that was written to arrive
        EXPECT_EQ(terminal.read_until(t.written, std::chrono::milliseconds(500)), "");
    EXPECT_TRUE(terminal.running()) << "still reading";

    terminal.type_end_of_file();
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_EQ(terminal.output(), by_lines ? t.rest : t.written + t.rest);
    EXPECT_EQ(terminal.errors(), "");
}
