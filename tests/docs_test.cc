// The README and the documents in docs/ as a reader uses them: the examples give the output
// they show, the shell blocks can be pasted, and the links lead somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <filesystem>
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

// The targets of the links of a line of prose, `[text](target)`, outside its code spans.
std::vector<std::string> link_targets(const std::string& line)
{
    std::string text;  // the line without its code spans
    bool in_code = false;
    for (const char c : line) {
        if (c == '`') in_code = !in_code;
        else if (!in_code) text += c;
    }
    std::vector<std::string> targets;
    for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
        const size_t end = text.find(')', at + 2);
        const std::string target = text.substr(at + 2, end - at - 2);
        if (end != std::string::npos && !target.empty() &&
            target.find_first_of(" \t") == std::string::npos)
            targets.push_back(target);
    }
    return targets;
}

// Whether `target` names a scheme, as "https:" or "mailto:" do.
bool has_scheme(const std::string& target)
{
    const size_t colon = target.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
        if (target[i] < 'a' || target[i] > 'z') return false;
    return true;
}

// Every relative link of the prose names a file or folder that is there, and a heading of it
// where the link has an anchor.
TEST(Documentation, EveryRelativeLinkResolves)
{
    int links = 0;
    for (const fs::path& document : documents()) {
        for (const std::string& line : parse(read_file(document)).prose) {
            for (const std::string& target : link_targets(line)) {
                if (has_scheme(target)) continue;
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
    RunOptions options;
    std::string program;
    const size_t format_end = command.find('\'', 8), redirect = command.find(" < ");
    if (command.rfind("printf '", 0) == 0 && format_end != std::string::npos &&
        command.compare(format_end, 10, "' | build/") == 0) {
        options.input = printf_bytes(command.substr(8, format_end - 8));
        program = command.substr(format_end + 10);
    } else if (command.rfind("build/", 0) == 0 && redirect != std::string::npos &&
               command.find(' ', redirect + 3) == std::string::npos) {
        program = command.substr(6, redirect - 6);
        options.stdin_path = SOURCE_DIR "/" + command.substr(redirect + 3);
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
    const std::string name = "textfilters";
    for (const fs::path& document : documents()) {
        const std::string text = read_file(document);
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            // NAME-X.Y.Z or NAME_X.Y.Z, as a package's or the tarball's name has it.
            const size_t start = at + name.size() + 1;
            if (start > text.size() || (text[start - 1] != '-' && text[start - 1] != '_')) continue;
            size_t end = text.find_first_not_of("0123456789.", start);
            if (end == std::string::npos) end = text.size();
            std::string version = text.substr(start, end - start);
            while (!version.empty() && version.back() == '.') version.pop_back();
            if (std::count(version.begin(), version.end(), '.') != 2 || version[0] == '.') continue;
            EXPECT_EQ(version, VERSION) << document.filename() << ": " << name << version;
        }
    }
}

// Each fact is told in one place: any two of the README and the documents in docs/ share at most
// 10 runs of 10 words, counted in lower case with punctuation dropped, as a phrase or a name may
// recur but a paragraph told twice shares dozens. A failure names the pair and its first runs.
TEST(Documentation, TellsEachFactOnce)
{
    const size_t run = 10, most = 10;
    auto runs = [&](const fs::path& document) {
        std::vector<std::string> words;
        std::string word;
        for (const char c : read_file(document.string()) + " ") {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        std::set<std::string> found;
        for (size_t i = 0; i + run <= words.size(); ++i) {
            std::string joined;
            for (size_t j = i; j < i + run; ++j) joined += (j > i ? " " : "") + words[j];
            found.insert(joined);
        }
        return found;
    };
    const std::vector<fs::path> all = documents();
    std::vector<std::set<std::string>> found;
    for (const fs::path& document : all) found.push_back(runs(document));
    for (size_t a = 0; a < all.size(); ++a) {
        for (size_t b = a + 1; b < all.size(); ++b) {
            std::vector<std::string> shared;
            std::set_intersection(found[a].begin(), found[a].end(), found[b].begin(),
                                  found[b].end(), std::back_inserter(shared));
            std::string first;
            for (size_t i = 0; i < shared.size() && i < 3; ++i) first += "\n  " + shared[i];
            EXPECT_LE(shared.size(), most) << all[a].filename() << " and " << all[b].filename()
                                           << " share these runs, among others:" << first;
        }
    }
}

}  // namespace
