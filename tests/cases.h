// Inputs that the suites share: tables of cases, with the complete output that a program must
// write for each, inputs built of repeated units, and lines typed into a pipe.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "run_program.h"
#include "streams.h"  // the programs' block_size, and what a read asks for

inline constexpr size_t read_size = YY_READ_BUF_SIZE;

// How to start `program` under stdbuf with `setting`, as "-oL" or "-o0", or as it is where the
// setting is empty: the path, and the arguments before the program's own.
struct Start {
    std::string path;
    std::vector<std::string> args;
};
inline Start under_stdbuf(const std::string& program, const std::string& setting)
{
    if (setting.empty()) return {program, {}};
    return {STDBUF, {setting, program}};
}

struct Case {
    std::string in, out;
};

// What a test's message shows of an input or output that may be megabytes long.
inline std::string shown(const std::string& data)
{
    if (data.size() <= 40) return testing::PrintToString(data);
    return std::to_string(data.size()) + " bytes, " + testing::PrintToString(data.substr(0, 12)) +
           " ... " + testing::PrintToString(data.substr(data.size() - 12));
}

// Whether output `got` is `want`. Where not, the message gives both lengths and the first byte
// at which they differ, with a little of each around it, never whole outputs: a fault that
// doubles bytes would otherwise print megabytes.
inline testing::AssertionResult same(const std::string& got, const std::string& want)
{
    if (got == want) return testing::AssertionSuccess();
    const size_t at = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin())
            .first -
        got.begin());
    const size_t from = at < 16 ? 0 : at - 16;
    return testing::AssertionFailure()
           << got.size() << " bytes came where " << want.size() << " were wanted; from byte "
           << from << ", " << testing::PrintToString(got.substr(from, 40)) << " came, not "
           << testing::PrintToString(want.substr(from, 40)) << " (they differ at byte " << at
           << ")";
}

// The cases of a sweep over many inputs: each runs, and where some fail, one message names how
// many and the first few, with the first one's difference, rather than a message a case.
class Sweep {
public:
    void check(const std::string& name, const RunResult& r, const std::string& want)
    {
        const testing::AssertionResult output = same(r.out, want);
        if (output && r.exit_code == 0) return;
        if (failed_.empty())
            first_ = output ? "status " + std::to_string(r.exit_code) + ", " + shown(r.err)
                            : output.message();
        failed_.push_back(name);
    }
    testing::AssertionResult all_passed() const
    {
        if (failed_.empty()) return testing::AssertionSuccess();
        testing::AssertionResult result = testing::AssertionFailure();
        result << failed_.size() << " cases failed; the first, " << failed_[0] << ": " << first_;
        for (size_t i = 1; i < std::min<size_t>(failed_.size(), 6); ++i)
            result << "; " << failed_[i];
        return result;
    }

private:
    std::vector<std::string> failed_;
    std::string first_;
};

// Each input must give exactly its output, nothing on standard error, and exit status 0.
inline void expect_cases(const std::string& program, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        const RunResult r = run_program(program, c.in);
        EXPECT_TRUE(same(r.out, c.out));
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

// Whether a program runs as it is or under `stdbuf -oL`, which asks stdio for a line at a time:
// the programs write through a block of their own, which stdbuf cannot change.
enum class Buffering { blocks, lines };

// Whole lines typed at a terminal, their output, and what follows the end of input.
struct Typing {
    std::string lines, written, rest;
};

// Types `t.lines` at a terminal, with standard output a pipe. Their output comes at once, as the
// program is and under Buffering::lines alike: what the output block holds is written before
// each read of the terminal that would wait.
inline void expect_typed_into_a_pipe(const std::string& program, Buffering buffering,
                                     const Typing& t)
{
    const Start start = under_stdbuf(program, buffering == Buffering::lines ? "-oL" : "");
    Terminal terminal(start.path, Terminal::Output::pipe, start.args);
    terminal.type(t.lines);
    EXPECT_TRUE(same(terminal.read_until(t.written), t.written));
    EXPECT_TRUE(terminal.running()) << "still reading";

    terminal.type_end_of_file();
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_TRUE(same(terminal.output(), t.rest));
    EXPECT_EQ(terminal.errors(), "");
}

// The inputs that can stay open while a program waits for more, and their names. A pipe in
// non-blocking mode is empty whenever the program has read all that was sent.
inline const std::vector<std::pair<Coprocess::Input, const char*>> open_inputs = {
    {Coprocess::Input::pipe, "a pipe"},
    {Coprocess::Input::fifo, "a FIFO"},
    {Coprocess::Input::socket, "a socket"},
    {Coprocess::Input::nonblocking_pipe, "a pipe in non-blocking mode"}};

// Whether `got`, all the output so far, is `settled`, all that must have come, then at most a
// first part of what comes after it in `whole`, the output of all the input, with no line end:
// the bytes of an unfinished token that are sure to go on may come before its end does, and
// none of them twice.
inline testing::AssertionResult settled_then_a_first_part(const std::string& got,
                                                          const std::string& settled,
                                                          const std::string& whole)
{
    if (got.compare(0, settled.size(), settled) != 0 || got.size() > whole.size())
        return testing::AssertionFailure() << shown(got) << " came, not " << shown(settled);
    const std::string early = got.substr(settled.size());
    if (whole.compare(settled.size(), early.size(), early) != 0 ||
        early.find('\n') != std::string::npos)
        return testing::AssertionFailure()
               << shown(early) << " came after " << shown(settled) << ", which is no first part of "
               << shown(whole.substr(settled.size(), early.size() + 12));
    return testing::AssertionSuccess();
}

// The outputs of `parts`, one after another.
inline std::string joined_outputs(const std::vector<Case>& parts)
{
    std::string whole;
    for (const Case& part : parts) whole += part.out;
    return whole;
}

// Lines written one at a time to an input that stays open, as from `tail -f` or a program that
// drives the filter over two pipes: through each of the open inputs, into a pipe and into a
// terminal, with no stdbuf, each line's output comes out before the next line is written, and
// at most a first part of the next ones' (see settled_then_a_first_part). Each line is written
// once the program has read all before it and waits for more.
inline void expect_each_line_at_once(const std::string& program, const std::vector<Case>& lines)
{
    using Output = Coprocess::Output;
    const std::string whole = joined_outputs(lines);
    for (const auto& [input, source] : open_inputs) {
        for (const Output output : {Output::pipe, Output::terminal}) {
            SCOPED_TRACE(std::string("from ") + source + " into a " +
                         (output == Output::pipe ? "pipe" : "terminal"));
            Coprocess coprocess(program, input, output);
            std::string settled, got;
            for (const Case& line : lines) {
                SCOPED_TRACE("then " + shown(line.in));
                ASSERT_TRUE(coprocess.wait_until_reading()) << "the input before is not read";
                coprocess.send(line.in);
                settled += line.out;
                if (got.size() < settled.size())
                    got += coprocess.read_until(settled.substr(got.size()));
                // the lines after a failure would only wait in vain
                ASSERT_TRUE(settled_then_a_first_part(got, settled, whole))
                    << "with the input open";
            }
            coprocess.close_input();
            EXPECT_EQ(coprocess.wait(), 0);
            EXPECT_EQ(coprocess.errors(), "");
        }
    }
}

// Bytes written to a pipe that stays open, each part once the program has read all before it
// and waits for more: after each part, exactly its output has come, no less, and no more than
// a first part of the next ones' (see settled_then_a_first_part); `at_end` once the input is
// closed. Into a pipe, which holds what was written by the time the write returned, so that
// what has come can be judged without waiting.
inline void expect_settled_after_each_part(const std::string& program,
                                           const std::vector<Case>& parts,
                                           const std::string& at_end)
{
    Coprocess coprocess(program, Coprocess::Input::pipe, Coprocess::Output::pipe);
    const std::string whole = joined_outputs(parts);
    std::string sent, settled, got;
    for (const Case& part : parts) {
        sent += part.in;
        SCOPED_TRACE("after " + shown(sent));
        coprocess.send(part.in);
        ASSERT_TRUE(coprocess.wait_until_reading()) << "the input is not read";
        settled += part.out;
        got += coprocess.drain();
        EXPECT_TRUE(settled_then_a_first_part(got, settled, whole));
    }
    coprocess.close_input();
    EXPECT_EQ(coprocess.wait(), 0);
    EXPECT_TRUE(same(got + coprocess.output(), whole + at_end));
    EXPECT_EQ(coprocess.errors(), "");
}

// Each named input, from a file, must give `model`'s output and status 0; the cases that do not
// are reported in one message.
inline void expect_model_from_a_file(const std::string& program,
                                     const std::vector<std::pair<std::string, std::string>>& inputs,
                                     const std::function<std::string(const std::string&)>& model)
{
    const TempDir dir;
    RunOptions from_file;
    from_file.stdin_path = dir.path() / "in";
    Sweep sweep;
    for (const auto& input : inputs) {
        const std::string& in = input.second;
        write_fixture(from_file.stdin_path, [&](std::ostream& file) { file << in; });
        sweep.check(input.first, run_program(program, from_file), model(in));
    }
    EXPECT_TRUE(sweep.all_passed());
}

// Each snippet after newlines that put the end of the first read at each of its offsets: a
// file is read 8192 bytes at a time, so a refill cuts the snippet's runs and markers at every
// point. The output must be `model`'s.
inline void expect_model_wherever_a_refill_cuts(
    const std::string& program, const std::vector<std::string>& snippets,
    const std::function<std::string(const std::string&)>& model)
{
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string& snippet : snippets)
        for (size_t cut = 0; cut <= snippet.size(); ++cut)
            inputs.emplace_back(
                testing::PrintToString(snippet) + " cut after " + std::to_string(cut),
                std::string(read_size - cut, '\n') + snippet + " end\n");
    expect_model_from_a_file(program, inputs, model);
}

// Random inputs held against `model`: 3000 short ones, of up to 64 bytes, then 20 of many refills,
// from `large` bytes up, whose lengths differ by about half a read. `make(length, large)` gives
// about `length` random bytes, of the kind that large inputs need where `large` is true.
inline void expect_model_on_random_input(
    const std::string& program, size_t large,
    const std::function<std::string(size_t length, bool large)>& make,
    const std::function<std::string(const std::string&)>& model)
{
    std::mt19937 rng(20261230);
    std::uniform_int_distribution<size_t> short_length(0, 64);
    for (int i = 0; i < 3000; ++i) {
        const std::string in = make(short_length(rng), false);
        const RunResult r = run_program(program, in);
        ASSERT_TRUE(same(r.out, model(in))) << testing::PrintToString(in);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    for (size_t i = 0; i < 20; ++i) {
        const std::string in = make(large + (read_size / 2 + 3) * i, true);
        const RunResult r = run_program(program, in);
        ASSERT_TRUE(same(r.out, model(in))) << "large input " << i;
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
}

// Each snippet after a line whose output leaves each fill of the output block's last 16 bytes,
// and its end, for the snippet's first match: a match's bytes meet the block with as little room
// as can be left. NUL bytes, which both programs drop, put the refills far from the snippet. The
// output must be `model`'s.
inline void expect_model_at_every_fill_of_the_block(
    const std::string& program, const std::vector<std::string>& snippets,
    const std::function<std::string(const std::string&)>& model)
{
    std::vector<std::pair<std::string, std::string>> inputs;
    for (size_t fill = block_size - 16; fill <= block_size + 1; ++fill) {
        // A word of fill - 1 letters and its newline: fill bytes out of both programs.
        const std::string line =
            std::string(read_size / 2, '\0') + std::string(fill - 1, 'w') + "\n";
        for (const std::string& snippet : snippets)
            inputs.emplace_back(testing::PrintToString(snippet) + " at a fill of " +
                                    std::to_string(fill),
                                line + snippet);
    }
    expect_model_from_a_file(program, inputs, model);
}

// Inputs of about 100 KB of bytes from `common`, `rare_percent` in a hundred from `rare`, from a
// file, read 8 KiB at a time, and from a pipe, read in pieces of any size: long runs of the
// common bytes, cut by refills anywhere. The output must be `model`'s.
inline void expect_model_on_long_runs(const std::string& program, const std::string& common,
                                      const std::string& rare, int rare_percent,
                                      const std::function<std::string(const std::string&)>& model)
{
    std::mt19937 rng(20261231);
    std::uniform_int_distribution<size_t> percent(0, 99), pick_common(0, common.size() - 1),
        pick_rare(0, rare.size() - 1);
    const TempDir dir;
    RunOptions from_file;
    from_file.stdin_path = dir.path() / "in";
    for (int i = 0; i < 10; ++i) {
        std::string in(100000 + (read_size - 1) * static_cast<size_t>(i), ' ');
        for (char& c : in)
            c = percent(rng) < static_cast<size_t>(rare_percent) ? rare[pick_rare(rng)]
                                                                 : common[pick_common(rng)];
        SCOPED_TRACE("input " + std::to_string(i));
        write_fixture(from_file.stdin_path, [&](std::ostream& file) { file << in; });
        const std::string want = model(in);
        for (const RunResult& r : {run_program(program, from_file), run_program(program, in)}) {
            EXPECT_TRUE(same(r.out, want));
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
}

// The size of a file and its first `head` and last `tail` bytes: what a test of a huge output
// checks, without reading it whole.
struct FileEnds {
    size_t size = 0;
    std::string head, tail;
};

inline FileEnds file_ends(const std::string& path, size_t head, size_t tail)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    FileEnds ends;
    ends.size = static_cast<size_t>(file.tellg());
    ends.head.resize(std::min(head, ends.size));
    ends.tail.resize(std::min(tail, ends.size));
    file.seekg(0);
    file.read(ends.head.data(), static_cast<std::streamsize>(ends.head.size()));
    file.seekg(-static_cast<std::streamoff>(ends.tail.size()), std::ios::end);
    file.read(ends.tail.data(), static_cast<std::streamsize>(ends.tail.size()));
    return ends;
}

// The sanitized build's runtime has a memory use of its own, and cannot start under a limit on
// the address space: the tests that measure memory, or set such a limit, skip there.
#ifdef SANITIZED_BUILD
#define SKIP_IF_SANITIZED(why) GTEST_SKIP() << (why)
#else
#define SKIP_IF_SANITIZED(why) static_cast<void>(why)
#endif
inline const char* const measures_memory = "the sanitizer runtime has a memory use of its own";
inline const char* const limits_address_space =
    "the sanitizer runtime cannot run under an address-space limit";

// Runs `program` on the small fixture `small_in`, then on the big one `big_in` with its output
// to `big_out`, and expects the big run's peak memory within 1 MiB of the small one's. A CPU
// limit ends a big run whose buffer grew, as what the buffer holds of an unfinished match is
// rescanned at every refill. Returns the big run's result.
inline RunResult run_beside_a_small_input(const std::string& program, const std::string& small_in,
                                          const std::string& big_in, const std::string& big_out)
{
    RunOptions small;
    small.stdin_path = small_in;
    small.stdout_path = big_out + ".small";
    RunOptions big;
    big.stdin_path = big_in;
    big.stdout_path = big_out;
    big.cpu_seconds = 60;
    const RunResult baseline = run_program(program, small);
    const RunResult r = run_program(program, big);
    EXPECT_EQ(baseline.exit_code, 0) << baseline.err;
    EXPECT_LE(r.peak_rss_kib, baseline.peak_rss_kib + 1024)
        << "baseline " << baseline.peak_rss_kib << " KiB";
    return r;
}

// A test of flat memory: a small input and a big one in a folder of their own, and where the
// big run's output goes; run() runs a program on both, as run_beside_a_small_input does.
struct SmallAndBig {
    TempDir dir;
    std::string small_in = dir.path() / "small.in", big_in = dir.path() / "big.in",
                big_out = dir.path() / "big.out";
    RunResult run(const std::string& program) const
    {
        return run_beside_a_small_input(program, small_in, big_in, big_out);
    }
};
