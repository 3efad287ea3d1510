// The README and the documents in docs/ as a reader uses them: the examples give the output
// they show, the shell blocks can be pasted, and the links lead somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// The README, then the documents in docs/, in order.
std::vector<fs::path> documents()
{
    std::vector<fs::path> found;
    for (const fs::directory_entry& e : fs::directory_iterator(SOURCE_DIR "/docs"))
        if (e.path().extension() == ".md") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    found.insert(found.begin(), SOURCE_DIR "/README.md");
    return found;
}

// A fenced code block: its language, its lines without the fence's indentation, and the line
// of the document where it starts.
struct Block {
    std::string language;
    std::vector<std::string> lines;
    int line = 0;
};

// The fenced blocks of a document, and its prose, the lines outside them.
struct Parsed {
    std::vector<Block> blocks;
    std::vector<std::string> prose;
};

Parsed parse(const std::string& text)
{
    Parsed parsed;
    std::istringstream lines(text);
    std::string line;
    Block* open = nullptr;
    size_t indent = 0;
    for (int number = 1; std::getline(lines, line); ++number) {
        const size_t start = line.find_first_not_of(' ');
        const bool fence = start != std::string::npos && line.compare(start, 3, "```") == 0;
        if (open) {
            if (fence) open = nullptr;
            else open->lines.push_back(line.substr(std::min(indent, line.size())));
        } else if (fence) {
            parsed.blocks.push_back({line.substr(start + 3), {}, number});
            open = &parsed.blocks.back();
            indent = start;
        } else {
            parsed.prose.push_back(line);
        }
    }
    EXPECT_EQ(open, nullptr) << "a code block is not closed";
    return parsed;
}

// The anchor of a heading, as GitHub makes it: lower case, blanks as hyphens, no punctuation.
std::string anchor(const std::string& heading)
{
    std::string slug;
    for (const char c : heading) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == ' ' || c == '-' || c == '_')
            slug += c == ' ' ? '-' : c;
    }
    return slug;
}

std::vector<std::string> anchors(const fs::path& document)
{
    std::vector<std::string> found;
    for (const std::string& line : parse(read_file(document)).prose)
        if (line.rfind("#", 0) == 0)
            found.push_back(anchor(line.substr(line.find_first_not_of("# "))));
    return found;
}

// Every relative link of the prose names a file or folder that is there, and a heading of it
// where the link has an anchor.
TEST(Documentation, EveryRelativeLinkResolves)
{
    const std::regex link(R"(\]\(([^)\s]+)\))"), code("`[^`]*`");
    int links = 0;
    for (const fs::path& document : documents()) {
        for (const std::string& line : parse(read_file(document)).prose) {
            const std::string text = std::regex_replace(line, code, "");
            for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
                const std::string target = (*m)[1];
                if (std::regex_search(target, std::regex("^[a-z]+:"))) continue;
                ++links;
                SCOPED_TRACE(document.filename().string() + ": " + target);
                const size_t hash = target.find('#');
                const fs::path path = target.substr(0, hash).empty()
                                          ? document
                                          : document.parent_path() / target.substr(0, hash);
                ASSERT_TRUE(fs::exists(path)) << path;
                if (hash == std::string::npos) continue;
                const std::vector<std::string> headings = anchors(path);
                EXPECT_TRUE(std::count(headings.begin(), headings.end(), target.substr(hash + 1)))
                    << "no heading of " << path << " has this anchor";
            }
        }
    }
    EXPECT_GT(links, 0) << "no relative link found: the pattern no longer matches the links";
}

// What printf makes of a format with no conversion.
std::string printf_bytes(const std::string& format)
{
    std::string bytes;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%') {
            EXPECT_EQ(format.compare(i, 2, "%%"), 0) << "a conversion in " << format;
            bytes += '%';
            ++i;
        } else if (format[i] == '\\' && i + 1 < format.size()) {
            const char c = format[++i];
            bytes += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            EXPECT_TRUE(c == 'n' || c == 't' || c == '\\') << "\\" << c << " in " << format;
        } else {
            bytes += format[i];
        }
    }
    return bytes;
}

// Runs a console example's command: `printf 'FORMAT' | build/PROGRAM` or
// `build/PROGRAM < FILE`, with FILE relative to the top of the sources.
RunResult run_example(const std::string& command)
{
    const std::regex piped(R"(printf '([^']*)' \| build/(\w+))"),
        redirected(R"(build/(\w+) < (\S+))");
    std::smatch m;
    RunOptions options;
    std::string program;
    if (std::regex_match(command, m, piped)) {
        options.input = printf_bytes(m[1]);
        program = m[2];
    } else if (std::regex_match(command, m, redirected)) {
        program = m[1];
        options.stdin_path = SOURCE_DIR "/" + m[2].str();
    } else {
        ADD_FAILURE() << "not a form of command that this test runs: " << command;
        return {};
    }
    if (program == "uncomment") return run_program(UNCOMMENT, options);
    if (program == "tally") return run_program(TALLY, options);
    ADD_FAILURE() << "no program " << program;
    return {};
}

// Each `$ ` line of a console block is run, and must give the lines after it, up to the next
// command, on standard output, and nothing else. tally's summary ends with no newline, which
// the prompt after it hides, so a missing last newline is not counted.
TEST(Documentation, ExamplesGiveTheOutputTheyShow)
{
    int examples = 0;
    for (const fs::path& document : documents())
        for (const Block& block : parse(read_file(document)).blocks) {
            if (block.language != "console") continue;
            for (size_t i = 0; i < block.lines.size();) {
                const std::string& line = block.lines[i];
                SCOPED_TRACE(document.filename().string() + ":" +
                             std::to_string(block.line + 1 + static_cast<int>(i)) + ": " + line);
                ASSERT_EQ(line.rfind("$ ", 0), 0u) << "output before any command";
                std::string shown;
                for (++i; i < block.lines.size() && block.lines[i].rfind("$ ", 0) != 0; ++i)
                    shown += block.lines[i] + "\n";
                RunResult r = run_example(line.substr(2));
                if (!r.out.empty() && r.out.back() != '\n') r.out += '\n';
                EXPECT_EQ(r.out, shown);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.exit_code, 0);
                ++examples;
            }
        }
    EXPECT_GT(examples, 0) << "no console example found";
}

// Each sh block parses as bash, so that a reader who pastes it meets no unclosed quote or
// broken line.
TEST(Documentation, ShellBlocksAreValidBash)
{
    if (std::string(BASH).empty()) GTEST_SKIP() << "no bash to parse the blocks with";
    int checked = 0;
    for (const fs::path& document : documents())
        for (const Block& block : parse(read_file(document)).blocks) {
            if (block.language != "sh") continue;
            SCOPED_TRACE(document.filename().string() + ":" + std::to_string(block.line));
            RunOptions options;
            options.args = {"-n"};
            for (const std::string& line : block.lines) options.input += line + "\n";
            const RunResult r = run_program(BASH, options);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            ++checked;
        }
    EXPECT_GT(checked, 0) << "no sh block found";
}

// A code span holds a command, a path or a flag, which copies whole only from one line.
TEST(Documentation, CodeSpansStayOnOneLine)
{
    for (const fs::path& document : documents()) {
        const std::vector<std::string> prose = parse(read_file(document)).prose;
        for (size_t i = 0; i < prose.size(); ++i)
            EXPECT_EQ(std::count(prose[i].begin(), prose[i].end(), '`') % 2, 0)
                << document.filename() << ": a code span goes on past this line: " << prose[i];
    }
}

// The files that the documents name by version, the package and the tarball, are this
// version's: a release that forgot one would have a command that finds nothing.
TEST(Documentation, NamesThisVersionsFiles)
{
    const std::regex named(R"(textfilters[-_]([0-9]+\.[0-9]+\.[0-9]+))");
    for (const fs::path& document : documents()) {
        const std::string text = read_file(document);
        for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m)
            EXPECT_EQ((*m)[1], VERSION) << document.filename() << ": " << (*m)[0];
    }
}

}  // namespace
