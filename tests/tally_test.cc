#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cases.h"
#include "run_program.h"

using namespace std::string_literals;

namespace {

const std::string program = TALLY;

// An independent statement of what the tally writes for `in`.
std::string tally_model(const std::string& in)
{
    auto lower = [&](size_t i) { return i < in.size() && in[i] >= 'a' && in[i] <= 'z'; };
    auto digit = [&](size_t i) { return i < in.size() && in[i] >= '0' && in[i] <= '9'; };
    std::string out;
    uint64_t newlines = 0, total = 0;
    for (size_t i = 0; i < in.size();) {
        const size_t start = i;
        if (lower(i)) {
            while (lower(i)) ++i;
            out += in.substr(start, i - start) + "\n";
        } else if (digit(i) || ((in[i] == '+' || in[i] == '-') && digit(i + 1))) {
            ++i;
            while (digit(i)) ++i;
            const std::string text = in.substr(start, i - start);
            const uint64_t value = value_mod_2_32(text);
            total += value;
            out += text + "  " + std::to_string(as_int32(value)) + "\n";
        } else {
            newlines += in[i] == '\n';
            ++i;
        }
    }
    return out + std::to_string(as_int32(newlines)) + "  " + std::to_string(as_int32(total));
}

TEST(Tally, WritesWordsNumbersAndTheSummary)
{
    const std::vector<Case> cases = {
        {"", "0  0"},
        {"abc", "abc\n0  0"},
        {"abc\n", "abc\n1  0"},
        {"Hello\n", "ello\n1  0"},
        {"wordWORDword\n\n\n", "word\nword\n3  0"},
        {"abc123def\n", "abc\n123  123\ndef\n1  123"},
        {"--7", "-7  -7\n0  -7"},
        {"+", "0  0"},
        {"- + -\n", "1  0"},
        {"007", "007  7\n0  7"},
        {"010 +0 -12x", "010  10\n+0  0\n-12  -12\nx\n0  -2"},
        {"+007", "+007  7\n0  7"},
        {"-0", "-0  0\n0  0"},
        {"5-3", "5  5\n-3  -3\n0  2"},
        {"5+3", "5  5\n+3  3\n0  8"},
        {"1.5", "1  1\n5  5\n0  6"},
        {"x+-5", "x\n-5  -5\n0  -5"},
        {"a-b+", "a\nb\n0  0"},
        {"0x1F", "0  0\nx\n1  1\n0  1"},
        {"x\r\ny\r\n", "x\ny\n2  0"},
        {"ab\0cd\n"s, "ab\ncd\n1  0"},
        {"caf\xe9\n", "caf\n1  0"},
        {"\tcaf\xc3\xa9 na\xefve\n", "caf\nna\nve\n1  0"},
        // Every byte value in order: one newline, the digits as one number, the letters as one
        // word; the signs have no digit after them.
        {all_bytes(), "0123456789  123456789\nabcdefghijklmnopqrstuvwxyz\n1  123456789"},
        // The total wraps modulo 2^32, both ways.
        {"2147483647 1", "2147483647  2147483647\n1  1\n0  -2147483648"},
        {"-2147483648 -1", "-2147483648  -2147483648\n-1  -1\n0  2147483647"},
        {"4294967295 1", "4294967295  -1\n1  1\n0  0"},
        // Numbers outside the 32-bit range keep their value modulo 2^32.
        {"2147483648", "2147483648  -2147483648\n0  -2147483648"},
        {"-2147483649", "-2147483649  2147483647\n0  2147483647"},
        {"4294967296", "4294967296  0\n0  0"},
        {"99999999999", "99999999999  1215752191\n0  1215752191"},
        {"18446744073709551617", "18446744073709551617  1\n0  1"},
        {"-4294967297", "-4294967297  -1\n0  -1"},
        {"-9223372036854775809", "-9223372036854775809  -1\n0  -1"},
        {"0000000000000000000000000000042", "0000000000000000000000000000042  42\n0  42"},
        {"123456789012345678901234567890123456789012345678901",
         "123456789012345678901234567890123456789012345678901  242641973\n0  242641973"},
    };
    expect_cases(program, cases);
}

// The number lines and the summary are the bytes that printf's "%s  %d\n" and "%d  %d" give,
// at the edges of int and past them, with signs and leading zeros.
TEST(Tally, WritesValuesAsPrintfDoes)
{
    auto printed = [](const char* format, auto... values) {
        char line[256];
        const int n = std::snprintf(line, sizeof line, format, values...);
        return std::string(line, static_cast<size_t>(n));
    };
    for (const std::string number :
         {"0", "-0", "+0", "7", "-7", "+9", "10", "-10", "99", "100", "2147483647", "-2147483647",
          "+2147483647", "-2147483648", "2147483648", "-2147483649", "4294967295", "4294967296",
          "-4294967296", "-4294967295", "00000000002147483647", "-000000000000000000001",
          "340282366920938463463374607431768211456", "-99999999999999999999999999"}) {
        SCOPED_TRACE(number);
        const int value = static_cast<int>(as_int32(value_mod_2_32(number)));
        const RunResult r = run_program(program, number);
        EXPECT_TRUE(same(r.out, printed("%s  %d\n", number.c_str(), value) +
                                    printed("%d  %d", 0, value)));
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // The count of newlines in the summary, and a sum that wraps to the lowest int.
    for (const size_t newlines : {1, 9, 10, 99, 100, 65536}) {
        SCOPED_TRACE(std::to_string(newlines) + " newlines");
        const RunResult r = run_program(program, std::string(newlines, '\n') + "2147483647+1");
        EXPECT_TRUE(same(r.out, "2147483647  2147483647\n+1  1\n" +
                                    printed("%d  %d", static_cast<int>(newlines), INT32_MIN)));
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

TEST(Tally, AgreesWithAModelOnRandomInput)
{
    const std::string alphabet = "abqz AZ0123456789++--\n\n\r\0\xe9"s;
    std::mt19937 rng(20261231);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> digit('0', '9');
    std::uniform_int_distribution<int> percent(0, 99);
    // Mostly single bytes, with now and then a run of digits: of 10 to 60, or in the large
    // inputs up to 40,000, more than the input buffer holds, which tally scans in pieces.
    using Lengths = std::uniform_int_distribution<size_t>;
    Lengths short_digits(10, 60), long_digits(10, 40000);
    auto random_text = [&](size_t length, bool large) {
        std::string s;
        while (s.size() < length) {
            if (percent(rng) < 2) {
                for (size_t n = (large ? long_digits : short_digits)(rng); n > 0; --n)
                    s += static_cast<char>(digit(rng));
            } else {
                s += alphabet[pick(rng)];
            }
        }
        return s;
    };
    expect_model_on_random_input(program, 300000, random_text, tally_model);
}

// Runs of dropped bytes past their bound, and the tokens beside them, with a refill at each of
// their offsets; then long runs of dropped bytes, now and then a token, cut by refills anywhere.
TEST(Tally, AgreesWithTheModelWhereverARefillCutsADroppedRun)
{
    expect_model_wherever_a_refill_cuts(program,
                                        {"ab!!!!!!!!!!cd", "12#########-5",
                                         "x\0\0\0\0\0\0\0\0\0\0y"s, "-!!!!!!!!!!+3",
                                         "AB-CD+EF-7Z\r\n"},
                                        tally_model);
    expect_model_on_long_runs(program, "ABZ !#.,;()\r\t\0\xe9"s, "az09+-\n", 5, tally_model);
}

// NUL bytes, which tally drops as other bytes but which flex's buffer uses for its end, beside
// each kind of token: before and after a word, a number, a sign, a chunk's bound and a newline,
// and in runs, with a refill at each offset; then random input in which most bytes are NULs.
TEST(Tally, AgreesWithTheModelWithNulsBesideEveryToken)
{
    expect_model_wherever_a_refill_cuts(program,
                                        {"\0ab\0cd\0"s, "\0" "12\0-34\0+5\0"s, "-\0" "5 +\0" "6"s,
                                         "abcdefgh\0ijklmnopq\0"s, "12345678\0" "123456789\0"s,
                                         "\0\n\0\n\0"s, "\0\0\0\0\0\0\0\0\0\0z\0\0"s},
                                        tally_model);
    const std::string alphabet = "\0\0\0\0\0\0ab 19+-\n\1"s;
    std::mt19937 rng(20270103);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    auto random_text = [&](size_t length, bool) {
        std::string s;
        while (s.size() < length) s += alphabet[pick(rng)];
        return s;
    };
    expect_model_on_random_input(program, 300000, random_text, tally_model);
}

// Words and numbers scanned in chunks: under, at and past a chunk's bound of 8 and twice it, a
// sign before a long number, and a word against a number, with a refill at each offset.
TEST(Tally, AgreesWithTheModelWhereverARefillCutsAChunk)
{
    expect_model_wherever_a_refill_cuts(
        program,
        {"abcdefg 1234567 ", "abcdefgh 12345678 ", "abcdefghi 123456789 ",
         "abcdefghijklmnop 1234567890123456 ", "abcdefghijklmnopq 12345678901234567 ",
         "-98765432109876543 +4294967296000", "abcdefghijk12345678901lmnopqrs-123456789z"},
        tally_model);
}

// Each kind of match where the output block has little room left: words and numbers of 1 to 8
// bytes, with a sign too, the chunks of longer ones, a newline and dropped bytes.
TEST(Tally, AgreesWithTheModelWhereverTheBlockFills)
{
    expect_model_at_every_fill_of_the_block(
        program, {"a ", "abcdefgh\n", "abcdefghijklmnopq", "1 ", "12345678\n", "+12345678 ",
                  "-123456789012", "123456789x", "\n", ". z"},
        tally_model);
}

TEST(Tally, WritesATokenOfMegabytesAsOneLine)
{
    std::string number = "-";
    while (number.size() < (size_t{6} << 20)) number += "9081726354";
    const std::string word(size_t{5} << 20, 'w');
    const std::string in = "first\n" + number + " " + word + "\n+1";
    const RunResult r = run_program(program, in);
    const uint64_t value = value_mod_2_32(number);
    EXPECT_TRUE(same(r.out, "first\n" + number + "  " + std::to_string(as_int32(value)) + "\n" +
                                word + "\n+1  1\n2  " + std::to_string(as_int32(value + 1))));
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// What tally writes for a word or number alone, with no newline: its line and the summary.
std::string alone(const std::string& token)
{
    if (token.back() > '9') return token + "\n0  0";
    const std::string value = std::to_string(as_int32(value_mod_2_32(token)));
    return token + "  " + value + "\n0  " + value;
}

// A token held whole while the buffer is refilled 8 KiB at a time would be moved and rescanned
// at every refill: many minutes of CPU for one of 32 MiB. Each kind of token, with the bytes at
// both ends of its range.
TEST(Tally, TakesLinearTimeOverOneLongToken)
{
    const size_t length = size_t{32} << 20;
    for (const std::string& token :
         {std::string(length, 'a'), std::string(length, 'z'), std::string(length, '0'),
          std::string(length, '9'), "-" + std::string(length, '7'), "+" + std::string(length, '3')}) {
        SCOPED_TRACE(shown(token));
        RunOptions options;
        options.input = token;
        options.cpu_seconds = 20;
        const RunResult r = run_program(program, options);
        EXPECT_TRUE(same(r.out, alone(token)));
        EXPECT_EQ(r.exit_code, 0) << "above 128: ended by a signal at the CPU-time limit";
    }
}

// From an input that stays open, as in `tail -f log | tally`: a word or number longer than a
// read is written as soon as the byte that ends it has come, with the rest of its line, and so
// is each line after it; a first part of it may come before.
TEST(Tally, WritesALongTokenAndTheLinesAfterItAsTheyCome)
{
    auto line = [](const std::string& token) {
        return token.back() > '9' ? token + "\n" : number_line(token);
    };
    const std::string next_line = "next 2\n", next_lines = "next\n2  2\n";
    const std::vector<std::vector<Case>> rows = {
        // The token and the end of its line in one write, then another line; the first, a byte
        // less than the input buffer.
        {{std::string(16383, 'a') + "\nb\n", std::string(16383, 'a') + "\nb\n"},
         {next_line, next_lines}},
        {{std::string(20000, 'z') + "\nb\n", std::string(20000, 'z') + "\nb\n"},
         {next_line, next_lines}},
        {{std::string(20000, '0') + " c 1\n", line(std::string(20000, '0')) + "c\n1  1\n"},
         {next_line, next_lines}},
        {{std::string(20000, '9') + "-5\n", line(std::string(20000, '9')) + "-5  -5\n"},
         {next_line, next_lines}},
        {{"+" + std::string(20000, '7') + "x\n", line("+" + std::string(20000, '7')) + "x\n"},
         {next_line, next_lines}},
        {{std::string(size_t{1} << 20, 'w') + "\nb\n", std::string(size_t{1} << 20, 'w') + "\nb\n"},
         {next_line, next_lines}},  // a buffer grown to 2 MiB
        // The token alone; in a later write, once it has all been read, the bytes of the other
        // kind that end it, with no newline: the token's line comes at once.
        {{std::string(20000, 'q'), ""}, {"12", std::string(20000, 'q') + "\n"},
         {"\n", "12  12\n"}},
        {{"-" + std::string(20000, '5'), ""}, {"ab", line("-" + std::string(20000, '5'))},
         {"\n", "ab\n"}},
        // Lines before an unfinished token come out while the read for more of it waits.
        {{"first 1\n" + std::string(20000, 'w'), "first\n1  1\n"},
         {"\n", std::string(20000, 'w') + "\n"}},
    };
    for (const std::vector<Case>& row : rows) {
        SCOPED_TRACE(shown(row[0].in) + ", then " + shown(row[1].in));
        expect_each_line_at_once(program, row);
    }
}

TEST(Tally, MemoryStaysFlatForManyShortTokens)
{
    SKIP_IF_SANITIZED(measures_memory);
    const SmallAndBig files;
    const std::string unit = "ab 12 cd -3\n";  // two words, two numbers that add up to 9
    const std::string unit_out = "ab\n12  12\ncd\n-3  -3\n";
    size_t units = 0;
    write_fixture(files.small_in, [&](std::ostream& small) { small << unit; });
    write_fixture(files.big_in, [&](std::ostream& big) {
        units = write_repeated(big, unit, size_t{64} << 20) / unit.size();
    });
    const RunResult r = files.run(program);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string summary = std::to_string(units) + "  " + std::to_string(9 * units);
    const FileEnds out = file_ends(files.big_out, 0, unit_out.size() + summary.size());
    EXPECT_EQ(out.size, units * unit_out.size() + summary.size());
    EXPECT_TRUE(same(out.tail, unit_out + summary));
}

// 64 MiB of bytes that are in no token, scanned in pieces that fit the first buffer.
TEST(Tally, MemoryStaysFlatForALongRunOfDroppedBytes)
{
    SKIP_IF_SANITIZED(measures_memory);
    const SmallAndBig files;
    write_fixture(files.small_in, [](std::ostream& small) { small << "ab, (-3).\n"; });
    write_fixture(files.big_in, [](std::ostream& big) {
        big << "ab";
        write_repeated(big, "#, (ABC); ", size_t{64} << 20);
        big << "-3\n";
    });
    const RunResult r = files.run(program);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream out(files.big_out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "ab\n-3  -3\n1  -3");
}

// A word, a number and a signed number of 64 MiB each pass in the memory of a short input.
TEST(Tally, PassesATokenOfAnyLengthInFlatMemory)
{
    SKIP_IF_SANITIZED(measures_memory);
    struct Token {
        const char* name;
        std::string sign, unit;
    };
    const SmallAndBig files;
    write_fixture(files.small_in, [](std::ostream& small) { small << "ab 1"; });
    for (const Token& token : {Token{"a word", "", "abcdefghijklmnopqrstuvwxyz"},
                               Token{"a number", "", "1234567890"},
                               Token{"a signed number", "-", "1234567890"}}) {
        SCOPED_TRACE(token.name);
        write_fixture(files.big_in, [&](std::ostream& big) {
            big << token.sign;
            write_repeated(big, token.unit, size_t{64} << 20);
        });
        const RunResult r = files.run(program);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string end = "\n0  0";
        if (token.unit[0] <= '9') {
            std::ifstream in(files.big_in, std::ios::binary);
            const std::string number(std::istreambuf_iterator<char>(in), {});
            const std::string value = std::to_string(as_int32(value_mod_2_32(number)));
            end = "  " + value + "\n0  " + value;
        }
        const FileEnds out = file_ends(files.big_out, 16, end.size());
        EXPECT_EQ(out.size, file_ends(files.big_in, 0, 0).size + end.size());
        EXPECT_TRUE(same(out.head, (token.sign + token.unit + token.unit).substr(0, 16)));
        EXPECT_TRUE(same(out.tail, end));
    }
}

// A word of 600 MiB under an address-space limit far below its length.
TEST(Tally, PassesAWordLongerThanItsAddressSpace)
{
    SKIP_IF_SANITIZED(limits_address_space);
    const TempDir dir;
    RunOptions options;
    options.stdin_path = dir.path() / "in";
    options.stdout_path = dir.path() / "out";
    const size_t length = size_t{600} << 20;
    write_fixture(options.stdin_path, [&](std::ostream& in) {
        in << "first 1\n";
        write_repeated(in, "w", length);
    });
    options.address_space = rlim_t{256} << 20;
    options.cpu_seconds = 60;  // a refill that turned quadratic would take hours
    const RunResult r = run_program(program, options);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const FileEnds out = file_ends(options.stdout_path, 12, 12);
    EXPECT_EQ(out.size, 11 + length + 5);
    EXPECT_TRUE(same(out.head, "first\n1  1\nw"));
    EXPECT_TRUE(same(out.tail, "wwwwwww\n1  1"));
}

TEST(Tally, WritesTheLinesOfEachTypedLineAtOnce)
{
    Terminal terminal(program);
    terminal.type("abc 12\n");
    EXPECT_TRUE(same(terminal.read_until("12  12\n"), "abc\n12  12\n"));
    terminal.type("Hello -5 world\n");
    EXPECT_TRUE(same(terminal.read_until("world\n"), "ello\n-5  -5\nworld\n"));
    EXPECT_TRUE(terminal.running()) << "still reading";

    // A partial line passed on with the end-of-file key is scanned at once, but for a last word
    // that may go on; with the key at the start of a line, the input ends, and that word is
    // written before the summary.
    terminal.type("tail 3 end");
    terminal.type_end_of_file();
    EXPECT_TRUE(same(terminal.read_until("3  3\n"), "tail\n3  3\n"));
    EXPECT_TRUE(terminal.running()) << "still reading";
    terminal.type_end_of_file();
    EXPECT_TRUE(same(terminal.read_until("2  10"), "end\n2  10"));
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_EQ(terminal.errors(), "");
}

// One byte at a time through a pipe that stays open: a word or number comes out once the byte
// after it has been read, and once, also when dropped bytes follow it, a run of the bound's
// length or longer; dropped bytes and a sign that no digit follows write nothing. Of a long
// word or number, a first part may come before its end.
TEST(Tally, WritesEachTokenOnceTheByteAfterItComes)
{
    std::vector<Case> bytes;
    // Each byte of `in` writes nothing but the last, which writes `out`.
    auto step = [&](const std::string& in, const std::string& out) {
        for (const char c : in) bytes.push_back({std::string(1, c), ""});
        bytes.back().out = out;
    };
    step("ab ", "ab\n");
    step("########7\0"s, "7  7\n");  // 8 dropped bytes, the bound, before the number
    step("#########--3!", "-3  -3\n");  // 9, and a sign dropped before the number's sign
    step("x\n", "x\n");
    step("+\n", "");
    step("abcdefghijklmnopqrstuvwxyz.", "abcdefghijklmnopqrstuvwxyz\n");
    step("-12345678901234567890123 ", "-12345678901234567890123  -1900168395\n");
    step("9876543210987654321\n", "9876543210987654321  -474542927\n");
    expect_settled_after_each_part(program, bytes, "3  1920255978");
}

}  // namespace
