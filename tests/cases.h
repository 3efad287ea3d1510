// Inputs that the suites share: tables of cases, with the complete output that a program must
// write for each, inputs built of repeated units, and lines typed into a pipe.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// The value of a count or sum kept modulo 2^32, as a signed 32-bit number.
inline int64_t as_int32(uint64_t v)
{
    v %= uint64_t{1} << 32;
    return v < (uint64_t{1} << 31) ? static_cast<int64_t>(v)
                                   : static_cast<int64_t>(v) - (int64_t{1} << 32);
}

// A number's value modulo 2^32, nine digits at a time.
inline uint64_t value_mod_2_32(const std::string& text)
{
    const bool negative = text[0] == '-';
    const size_t first = text[0] == '-' || text[0] == '+' ? 1 : 0;
    const uint64_t mod = uint64_t{1} << 32;
    uint64_t v = 0;
    for (size_t i = first; i < text.size(); i += 9) {
        const std::string chunk = text.substr(i, 9);
        uint64_t scale = 1;
        for (size_t k = 0; k < chunk.size(); ++k) scale *= 10;
        v = (v * (scale % mod) + std::stoull(chunk)) % mod;
    }
    return negative ? (mod - v) % mod : v;
}

// What tally writes for the number `text`: the text, two blanks, its value and a newline.
inline std::string number_line(const std::string& text)
{
    return text + "  " + std::to_string(as_int32(value_mod_2_32(text))) + "\n";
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

// Types `t.lines` at a terminal, with standard output a pipe. Their output comes at once, as
// stdio buffers the pipe and under Buffering::lines alike: what is buffered is written before
// each read of the terminal.
inline void expect_typed_into_a_pipe(const std::string& program, Buffering buffering,
                                     const Typing& t)
{
    const bool by_lines = buffering == Buffering::lines;
    Terminal terminal(by_lines ? STDBUF : program, Terminal::Output::pipe,
                      by_lines ? std::vector<std::string>{"-oL", program}
                               : std::vector<std::string>{});
    terminal.type(t.lines);
    EXPECT_EQ(terminal.read_until(t.written), t.written);
    EXPECT_TRUE(terminal.running()) << "still reading";

    terminal.type_end_of_file();
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_EQ(terminal.output(), t.rest);
    EXPECT_EQ(terminal.errors(), "");
}

// Lines written one at a time into a pipe that stays open, as from `tail -f`: into a pipe under
// `stdbuf -oL`, and into a terminal, each line's output comes out before the next is written.
inline void expect_each_line_at_once(const std::string& program, const std::vector<Case>& lines)
{
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "into a terminal" : "into a pipe under stdbuf -oL");
        int in[2], out[2], err[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        if (terminal) make_terminal(out[0], out[1]);
        else ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ChildOptions child;
        if (!terminal) child.args = {"-oL", program};
        const pid_t pid = spawn_program(terminal ? program : STDBUF, in[0], out[1], err[1], child);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        for (const Case& line : lines) {
            SCOPED_TRACE(testing::PrintToString(line.in));
            write_all(in[1], line.in);
            EXPECT_EQ(read_until(out[0], line.out), line.out) << "not while the input is open";
        }
        close(in[1]);
        EXPECT_EQ(wait_program_within(pid, 20), 0);
        close(out[0]);
        EXPECT_EQ(read_all(err[0]), "");
        close(err[0]);
    }
}
