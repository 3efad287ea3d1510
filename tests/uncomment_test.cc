#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "run_program.h"

using namespace std::string_literals;

namespace {

const std::string program = UNCOMMENT;

// An independent statement of what the filter does, one byte at a time.
std::string strip_model(const std::string& in)
{
    enum { TEXT, BLOCK, LINE } state = TEXT;
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const char next = i + 1 < in.size() ? in[i + 1] : '\n';  // any byte that is no marker
        switch (state) {
        case TEXT:
            if (c == '/' && (next == '/' || next == '*')) {
                state = next == '/' ? LINE : BLOCK;
                ++i;
            } else if (c != '\0') {
                out += c;
            }
            break;
        case LINE:
            if (c == '\n') state = TEXT;
            break;
        case BLOCK:
            if (c == '*' && next == '/') {
                state = TEXT;
                ++i;
            }
            break;
        }
    }
    return out;
}

TEST(Uncomment, RemovesCommentsAndKeepsEveryOtherByte)
{
    const std::vector<Case> cases = {
        {"", ""},
        {"a/*b*/d", "ad"},
        {"/**/", ""},
        {"/*/ x */y", "y"},
        {"/* a **/ b", " b"},
        {"a **/ b", "a **/ b"},
        {"/* /* */ */", " */"},
        {"x /* abc", "x "},
        {"x /* abc *", "x "},
        {"x // abc", "x "},
        {"a // note\nb\n", "a b\n"},
        {"a /* x\ny */ b\n", "a  b\n"},
        {"/*\n*/\n", "\n"},
        {"s = \"a//b\";\nnext\n", "s = \"anext\n"},
        {"c = '/*'; d = 1; /* '*/' */\n", "c = '' */\n"},
        {"/\n", "/\n"},
        {"a/", "a/"},
        {"///", ""},
        {"a//*b*/d\ne", "ae"},
        {"// a /* b\nd", "d"},
        {"/* // */x", "x"},
        {"a\0b"s, "ab"},
        {"/\0*x*/"s, "/*x*/"},
        {"\0\0\0"s, ""},
        {"a\r\n// x\r\nb\r\n", "a\r\nb\r\n"},
        {"caf\xc3\xa9 /* \xff\xfe */\xe9\n", "caf\xc3\xa9 \xe9\n"},
        // Every byte value in order holds no marker: all but NUL are written, a block comment
        // removes them all, and a line comment those up to its newline (0x0A).
        {all_bytes(), all_bytes().substr(1)},
        {"/*" + all_bytes(), ""},
        {"//" + all_bytes(), all_bytes().substr(0x0B)},
    };
    expect_cases(program, cases);
}

TEST(Uncomment, AgreesWithAByteAtATimeModelOnRandomInput)
{
    // Weighted toward the bytes that make and break markers.
    const std::string alphabet = "//////****\n\n\n\0\r\xe9 a\"'"s;
    std::mt19937 rng(20261231);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    auto random_text = [&](size_t length, bool) {
        std::string s(length, ' ');
        for (char& c : s) c = alphabet[pick(rng)];
        return s;
    };
    // Inputs of many blocks, so that markers fall across the scanner's refills.
    expect_model_on_random_input(program, 200000, random_text, strip_model);
}

// Runs past their bound and markers, with a refill at each of their offsets.
TEST(Uncomment, AgreesWithTheModelWhereverARefillCutsARunOrMarker)
{
    expect_model_wherever_a_refill_cuts(program,
                                        {"abcdefghijklm", "/*abcdefghijklm*/", "//abcdefghijklm\n",
                                         "/*a*b**/c", "a/b//c\nd", "x\0y\0\0z"s, "/\0*"s,
                                         "*/ /*/ x */"},
                                        strip_model);
}

// Each kind of match where the output block has little room left: runs of 1 to 6 bytes, a
// newline, a "/" that opens nothing, the markers and a NUL.
TEST(Uncomment, AgreesWithTheModelWhereverTheBlockFills)
{
    expect_model_at_every_fill_of_the_block(
        program, {"a/", "abc/x", "abcdef/", "abcdefghijklm\n", "\n\n", "/x", "/", "//c\nd",
                  "/*c*/d", "\0z"s},
        strip_model);
}

// Runs of many times the bound, now and then a marker, cut by refills anywhere.
TEST(Uncomment, AgreesWithTheModelOnLongRuns)
{
    expect_model_on_long_runs(program, "abcdefgh \t\r\xe9\"'"s, "/*\n\0"s, 3, strip_model);
}

TEST(Uncomment, PassesLargeTextThroughUnchanged)
{
    std::string text;
    while (text.size() < (size_t{8} << 20)) text += "int x = a * b / c; \"quoted\"\n\t";
    const RunResult r = run_program(program, text);
    EXPECT_TRUE(same(r.out, text));
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Uncomment, MemoryStaysFlatForHugeCommentsAndLines)
{
    SKIP_IF_SANITIZED(measures_memory);
    const size_t huge = size_t{64} << 20;
    const SmallAndBig files;
    size_t text = 0;  // the bytes of the one line of text, which alone is written
    write_fixture(files.small_in, [](std::ostream& small) { small << "a /* b */ c\n"; });
    // A block comment, a line of text and a line comment, each of 64 MiB or more. The text has
    // stars and slashes that make no marker.
    write_fixture(files.big_in, [&](std::ostream& big) {
        big << "/*";
        write_repeated(big, "comment * / \n text ", huge);
        big << "*/";
        text = write_repeated(big, "a*b/c ", huge);
        big << "\n//";
        write_repeated(big, "/* line comment ", huge);
        big << "\nend\n";
    });
    const RunResult r = files.run(program);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const FileEnds out = file_ends(files.big_out, 12, 8);
    EXPECT_EQ(out.size, text + 5);
    EXPECT_TRUE(same(out.head, "a*b/c a*b/c "));
    EXPECT_TRUE(same(out.tail, "/c \nend\n"));
}

// Runs of 64 MiB in which no marker can start, one in each state: text with no "/", newline or
// NUL, a block comment with no "*" and a line comment with no newline. Each is scanned in
// pieces that fit the input buffer as it is at the start.
TEST(Uncomment, MemoryStaysFlatForLongRunsWithNoMarker)
{
    SKIP_IF_SANITIZED(measures_memory);
    const size_t huge = size_t{64} << 20;
    const SmallAndBig files;
    size_t text = 0;
    write_fixture(files.small_in, [](std::ostream& small) { small << "a /* b */ c // d\n"; });
    write_fixture(files.big_in, [&](std::ostream& big) {
        text = write_repeated(big, "int x = a * b; ", huge);
        big << "\n/*";
        write_repeated(big, "block / comment \n ", huge);
        big << "*///";
        write_repeated(big, "line /* comment ", huge);
        big << "\nend\n";
    });
    const RunResult r = files.run(program);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const FileEnds out = file_ends(files.big_out, 0, 12);
    EXPECT_EQ(out.size, text + 5);
    EXPECT_TRUE(same(out.tail, "a * b; \nend\n"));
}

// One byte at a time through a pipe that stays open: each byte of text comes out once it has
// been read, before its run has ended, and once; a run of the bound's length and one past it;
// a "/" waits for the byte after it, and nothing else waits.
TEST(Uncomment, WritesEachByteOfTextAsItComes)
{
    std::vector<Case> bytes;
    auto written = [&](const std::string& in) {  // each byte comes out once it is read
        for (const char c : in) bytes.push_back({std::string(1, c), std::string(1, c)});
    };
    auto held = [&](const std::string& in) {  // none comes out then
        for (const char c : in) bytes.push_back({std::string(1, c), ""});
    };
    written("abcdef\n");    // a run of the bound's length
    written("ghijklmn ");  // and longer
    held("//x/*\n");      // a line comment, its newline too
    held("/*a**/");       // a block comment
    held("\0"s);
    written("k");
    held("/\0"s);  // a "/" that a NUL keeps from opening a comment goes out after it ...
    bytes.back().out = "/";
    written("*");
    held("/a");  // ... and one that text follows, with that text
    bytes.back().out = "/a";
    written("b");
    held("/");  // a last "/" once the input has ended
    expect_settled_after_each_part(program, bytes, "/");
}

TEST(Uncomment, WritesEachTypedLineAtOnce)
{
    Terminal terminal(program);
    terminal.type("int a; /* first */ int b;\n");
    EXPECT_TRUE(same(terminal.read_until("\n"), "int a;  int b;\n"));
    terminal.type("/* opened\n");
    terminal.type("closed */ c // note\n");
    terminal.type("d\n");
    EXPECT_TRUE(same(terminal.read_until("\n"), " c d\n"));
    EXPECT_TRUE(terminal.running()) << "still reading";

    terminal.type_end_of_file();
    EXPECT_EQ(terminal.wait(), 0);
    EXPECT_EQ(terminal.errors(), "");
}
}  // namespace
