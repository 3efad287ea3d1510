// The filters as users get them: the manual pages, an install into a prefix, the Debian
// package and the source package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> pages = {"uncomment.1", "tally.1"};

// The installed files, below the prefix.
const std::vector<std::string> installed = {
    "bin/tally",
    "bin/uncomment",
    "share/doc/textfilters/streams.md",
    "share/man/man1/tally.1",
    "share/man/man1/uncomment.1",
};

// Every file and link below `root`, relative to it, in order.
std::vector<std::string> files_below(const fs::path& root)
{
    std::vector<std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) files.push_back(fs::relative(e.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

// Runs the two programs found in `bin` once each on an input that shows them at work.
void expect_working_programs(const fs::path& bin)
{
    expect_cases(bin / "uncomment", {{"a /* b */ c // d\ne\n", "a  c e\n"}});
    expect_cases(bin / "tally", {{"Net -7 +12\n", "et\n-7  -7\n+12  12\n1  5"}});
}

TEST(ManualPages, LintWithoutAWarning)
{
    for (const std::string& page : pages) {
        const std::string path = SOURCE_DIR "/man/" + page;
        SCOPED_TRACE(path);
        for (const auto& [linter, args] :
             std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {MANDOC, {"-Tlint", "-W", "all", path}},
                 {GROFF, {"-man", "-ww", "-z", path}}}) {
            SCOPED_TRACE(linter);
            const RunResult r = run_program(linter, "", args);
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
        // The footer names the release.
        const std::string text = read_file(path);
        const std::string title = text.substr(0, text.find('\n'));
        EXPECT_NE(title.find(" \"textfilters " VERSION "\" "), std::string::npos) << title;
    }
}

// A rendered page as text: each overstruck character, for bold or underline, once, and
// no-break spaces as blanks.
std::string plain_text(const std::string& rendered)
{
    std::string text;
    for (const char c : rendered) {
        if (c != '\b') {
            text += c;
            continue;
        }
        // The character before the backspace, all of its UTF-8 bytes, gives way to the next.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
        if (!text.empty()) text.pop_back();
    }
    for (size_t at; (at = text.find("\xC2\xA0")) != std::string::npos;) text.replace(at, 2, " ");
    return text;
}

// A page says the same in the C locale as in a UTF-8 one: a glyph that the C locale shows as a
// plain letter would make an example say what it does not mean.
TEST(ManualPages, ReadTheSameInTheCLocale)
{
    for (const std::string& page : pages) {
        const std::string path = SOURCE_DIR "/man/" + page;
        SCOPED_TRACE(path);
        const RunResult ascii = run_program(MANDOC, "", {"-Tascii", path});
        const RunResult utf8 = run_program(MANDOC, "", {"-Tutf8", path});
        ASSERT_EQ(ascii.exit_code, 0) << ascii.err;
        ASSERT_EQ(utf8.exit_code, 0) << utf8.err;
        std::istringstream c_lines(plain_text(ascii.out)), utf8_lines(plain_text(utf8.out));
        std::string c_line, utf8_line;
        while (std::getline(c_lines, c_line) && std::getline(utf8_lines, utf8_line))
            EXPECT_EQ(c_line, utf8_line);
        EXPECT_FALSE(c_lines || std::getline(utf8_lines, utf8_line)) << "of different lengths";
    }
}

// A user's page, at 80 columns, fits 140 lines: what is for the curious is in docs/streams.md.
TEST(ManualPages, FitAUsersRead)
{
    for (const std::string& page : pages) {
        const std::string path = SOURCE_DIR "/man/" + page;
        const RunResult r = run_program(MANDOC, "", {"-Tascii", "-Owidth=80", path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 140) << path;
    }
}

TEST(Install, PutsTheProgramsAndPagesBelowThePrefix)
{
    const TempDir prefix;
    const RunResult r = run_program(CMAKE_COMMAND, "",
                                    {"--install", BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    ASSERT_EQ(files_below(prefix.path()), installed);
    for (const std::string& page : pages)
        EXPECT_TRUE(read_file(prefix.path() / "share/man/man1" / page) ==
                    read_file(SOURCE_DIR "/man/" + page))
            << page << " differs from its source";
    expect_working_programs(prefix.path() / "bin");
}

// The package, made afresh for each test from the build's CPack configuration.
class DebianPackage : public testing::Test {
protected:
    void SetUp() override
    {
        RunResult r = run_program(CPACK_COMMAND, "",
                                  {"-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake",
                                   "-B", out_.path()});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = run_program(DPKG, "", {"--print-architecture"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        arch_ = r.out.substr(0, r.out.find('\n'));
        deb_ = out_.path() / ("textfilters_" VERSION "_" + arch_ + ".deb");
        ASSERT_TRUE(fs::exists(deb_)) << deb_;
    }

    // The package's files, unpacked below `root`.
    void unpack(const fs::path& root) const
    {
        const RunResult r = run_program(DPKG_DEB, "", {"-x", deb_, root});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    TempDir out_;
    std::string arch_;
    fs::path deb_;
};

TEST_F(DebianPackage, HoldsTheProgramsPagesAndDocumentsBelowUsr)
{
    // Mode, owner and path of each entry; the sizes and times vary.
    RunResult r = run_program(DPKG_DEB, "", {"-c", deb_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> entries;
    std::istringstream listing(r.out);
    for (std::string mode, owner, size, date, time, path;
         listing >> mode >> owner >> size >> date >> time >> path;)
        entries.push_back(mode + " " + owner + " " + path);
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "drwxr-xr-x root/root ./usr/",
                           "drwxr-xr-x root/root ./usr/bin/",
                           "-rwxr-xr-x root/root ./usr/bin/tally",
                           "-rwxr-xr-x root/root ./usr/bin/uncomment",
                           "drwxr-xr-x root/root ./usr/share/",
                           "drwxr-xr-x root/root ./usr/share/doc/",
                           "drwxr-xr-x root/root ./usr/share/doc/textfilters/",
                           "-rw-r--r-- root/root ./usr/share/doc/textfilters/changelog.gz",
                           "-rw-r--r-- root/root ./usr/share/doc/textfilters/copyright",
                           "-rw-r--r-- root/root ./usr/share/doc/textfilters/streams.md.gz",
                           "drwxr-xr-x root/root ./usr/share/man/",
                           "drwxr-xr-x root/root ./usr/share/man/man1/",
                           "-rw-r--r-- root/root ./usr/share/man/man1/tally.1.gz",
                           "-rw-r--r-- root/root ./usr/share/man/man1/uncomment.1.gz",
                       }));

    r = run_program(DPKG_DEB, "", {"-f", deb_, "Package", "Version", "Architecture"});
    EXPECT_EQ(r.out, "Package: textfilters\nVersion: " VERSION "\nArchitecture: " + arch_ + "\n");
    // Versioned dependencies on the C library and libfl are what dpkg-shlibdeps finds.
    r = run_program(DPKG_DEB, "", {"-f", deb_, "Depends"});
    EXPECT_NE(r.out.find("libc6 (>= "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libfl2 (>= "), std::string::npos) << r.out;

    // The stripped programs still work, and the pages are the pages, compressed.
    const TempDir root;
    unpack(root.path());
    expect_working_programs(root.path() / "usr/bin");
    for (const std::string& page : pages) {
        r = run_program(GZIP, "", {"-dc", root.path() / "usr/share/man/man1" / (page + ".gz")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == read_file(SOURCE_DIR "/man/" + page)) << page << " differs";
    }
}

// Every file that a page names, as a reader finds it in the rendered page, is in the package:
// the paths below /usr, where the package puts its files, of which the pages name the document
// on how the programs read and write, the one installed from docs/streams.md.
TEST_F(DebianPackage, HoldsEveryFileThatThePagesName)
{
    const TempDir root;
    unpack(root.path());
    std::set<std::string> named;
    for (const std::string& page : pages) {
        const RunResult r = run_program(MANDOC, "", {"-T", "utf8", SOURCE_DIR "/man/" + page});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string text = plain_text(r.out);
        for (size_t at = text.find("/usr/"); at != std::string::npos;
             at = text.find("/usr/", at + 1)) {
            if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1]))) continue;
            std::string path = text.substr(at, text.find_first_of(" \n", at) - at);
            while (!path.empty() && std::string(".,;:)").find(path.back()) != std::string::npos)
                path.pop_back();
            named.insert(path);
            EXPECT_TRUE(fs::exists(root.path() / path.substr(1))) << page << " names " << path;
        }
    }
    EXPECT_EQ(named.count("/usr/share/doc/textfilters/streams.md.gz"), 1u);
    const RunResult r = run_program(
        GZIP, "", {"-dc", root.path() / "usr/share/doc/textfilters/streams.md.gz"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == read_file(SOURCE_DIR "/docs/streams.md")) << "not docs/streams.md";
}

TEST_F(DebianPackage, CarriesTheLicenceAndTheChangelogOfThisVersion)
{
    const TempDir root;
    unpack(root.path());
    const fs::path doc = root.path() / "usr/share/doc/textfilters";

    // The copyright file holds LICENSE's notice and its whole text, as an Expat licence field
    // whose continuation lines are indented and whose blank lines are " .".
    const std::string licence = read_file(SOURCE_DIR "/LICENSE");
    const std::string notice = "Copyright (c) 2026 The textfilters authors\n\n";
    const size_t at = licence.find(notice);
    ASSERT_NE(at, std::string::npos) << licence;
    std::string field;
    std::istringstream text(licence.substr(at + notice.size()));
    for (std::string line; std::getline(text, line);)
        field += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_EQ(read_file(doc / "copyright"),
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
              "Upstream-Name: textfilters\n"
              "\n"
              "Files: *\n"
              "Copyright: 2026 The textfilters authors\n"
              "License: Expat\n" +
                  field);

    // The changelog is the repository's, and its newest entry is this version.
    RunResult r = run_program(GZIP, "", {"-dc", doc / "changelog.gz"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == read_file(SOURCE_DIR "/CHANGELOG")) << "changelog.gz differs";
    for (const auto& [field, value] :
         std::vector<std::pair<std::string, std::string>>{{"Source", "textfilters"},
                                                          {"Version", VERSION}}) {
        r = run_program(DPKG_PARSECHANGELOG, "", {"-l", doc / "changelog.gz", "-S", field});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, value + "\n") << field;
    }
}

// Not even an information tag. A build without Debian's hardening flags, as a plain configure
// with no CXXFLAGS and LDFLAGS gives, has just the tags that say so.
TEST_F(DebianPackage, PassesLintianWithoutATag)
{
    const RunResult r = run_program(LINTIAN, "", {"--pedantic", "-I", "-E", deb_});
    std::vector<std::string> tags;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (HARDENED || line.rfind("I: textfilters: hardening-no-", 0) != 0) tags.push_back(line);
    EXPECT_EQ(tags, std::vector<std::string>{});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The words of `text`, split at blanks and newlines.
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The hardening flags of this system's Debian: those that dpkg-buildflags gives in `variable`
// and leaves out when hardening is turned off.
std::vector<std::string> debian_hardening(const std::string& variable)
{
    std::vector<std::string> flags[2];
    for (const int off : {0, 1}) {
        RunOptions options;
        options.args = {"--get", variable};
        options.env = {std::string("DEB_BUILD_MAINT_OPTIONS=") + (off ? "hardening=-all" : "")};
        const RunResult r = run_program(DPKG_BUILDFLAGS, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        flags[off] = words_of(r.out);
    }
    std::vector<std::string> hardening;
    for (const std::string& flag : flags[0])
        if (std::find(flags[1].begin(), flags[1].end(), flag) == flags[1].end())
            hardening.push_back(flag);
    return hardening;
}

// Built with TEXTFILTERS_HARDENING, as the release preset builds them, the programs are compiled
// and linked with every hardening flag that dpkg-buildflags gives here.
TEST(Hardening, HasEveryFlagThatDebianGivesItsPackages)
{
    if (!HARDENING)
        GTEST_SKIP() << "configured without TEXTFILTERS_HARDENING: the flags are the builder's own";
    const std::vector<std::pair<std::string, std::string>> variables = {
        {"CPPFLAGS", "compile"}, {"CXXFLAGS", "compile"}, {"LDFLAGS", "link"}};
    for (const char* program : {"uncomment", "tally"}) {
        // Two lines, "compile" and "link", each followed by the flags the build gives.
        std::istringstream lines(read_file(fs::path(FLAGS_DIR) / (std::string(program) +
                                                                   "-flags.txt")));
        std::map<std::string, std::vector<std::string>> build;
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> words = words_of(line);
            if (!words.empty()) build[words[0]] = words;
        }
        size_t compared = 0;
        for (const auto& [variable, step] : variables)
            for (const std::string& flag : debian_hardening(variable)) {
                EXPECT_NE(std::find(build[step].begin(), build[step].end(), flag),
                          build[step].end())
                    << program << " is not built with " << flag << " of " << variable;
                ++compared;
            }
        // dpkg-buildflags told of no hardening at all, which leaves nothing to compare.
        EXPECT_GT(compared, 0u) << "dpkg-buildflags gives no hardening flag";
    }
}

// The modes of the members of a .deb's ar archive, in order.
std::vector<std::string> member_modes(const fs::path& deb)
{
    const std::string bytes = read_file(deb);
    std::vector<std::string> modes;
    for (size_t header = 8; header + 60 <= bytes.size();) {  // after "!<arch>\n"
        modes.push_back(bytes.substr(header, 16) + bytes.substr(header + 40, 8));
        header += 60 + std::stoul(bytes.substr(header + 48, 10));
        header += header % 2;
    }
    return modes;
}

// Whoever builds it, under whatever umask, the package holds the same modes and, for one
// SOURCE_DATE_EPOCH, is the same bytes: folders and programs 0755, every other file 0644, and
// the archive's own members 0644, as dpkg-deb makes them.
TEST(DebianPackageBuilds, AreTheSameUnderEveryUmask)
{
    std::string first;
    for (const int mask : {022, 002, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask / 8) + std::to_string(mask % 8));
        const TempDir out;
        RunOptions options;
        options.args = {"-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake", "-B", out.path()};
        options.umask = mask;
        options.env = {"SOURCE_DATE_EPOCH=1767225600"};
        const RunResult r = run_program(CPACK_COMMAND, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        fs::path deb;
        for (const fs::directory_entry& e : fs::directory_iterator(out.path()))
            if (e.path().extension() == ".deb") deb = e.path();
        ASSERT_FALSE(deb.empty()) << r.out;
        EXPECT_EQ(member_modes(deb), (std::vector<std::string>{
                                         "debian-binary   100644  ",
                                         "control.tar.gz  100644  ",
                                         "data.tar.gz     100644  ",
                                     }));
        const RunResult listing = run_program(DPKG_DEB, "", {"-c", deb});
        std::istringstream lines(listing.out);
        for (std::string mode, rest; lines >> mode && std::getline(lines, rest);) {
            const bool program = rest.find("/usr/bin/") != std::string::npos &&
                                 rest.back() != '/';
            EXPECT_EQ(mode, mode[0] == 'd' ? "drwxr-xr-x" : program ? "-rwxr-xr-x" : "-rw-r--r--")
                << rest;
        }
        const std::string bytes = read_file(deb);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << "differs from the package made under umask 022";
    }
}

// The folders of PATH, in order.
std::vector<fs::path> path_folders()
{
    std::vector<fs::path> folders;
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');)
        if (!folder.empty()) folders.push_back(folder);
    return folders;
}

// How a tool is kept from cpack: left out, or there as a file that can be read but not run.
enum class Hidden { absent, unrunnable };

// A tool kept from cpack, what cpack must say of it, and the Debian package it must name.
struct Missing {
    std::string tool, said, package;
};

// Runs cpack on `config` where it cannot run the tools of `missing`, and expects no package and,
// in that one run, a message for each that holds what it must say and names its Debian package.
// A folder of links to every program on PATH but those stands in for PATH, and cpack is told to
// skip PATH's own folders, where its search for programs looks too.
RunResult expect_no_package_without(const std::vector<Missing>& missing,
                                    const fs::path& config = BUILD_DIR "/CPackConfig.cmake",
                                    Hidden hidden = Hidden::absent)
{
    const TempDir dir;
    const fs::path bin = dir.path() / "bin", out = dir.path() / "out";
    fs::create_directory(bin);
    const auto is_missing = [&missing](const fs::path& name) {
        return std::any_of(missing.begin(), missing.end(),
                           [&name](const Missing& m) { return name == m.tool; });
    };
    std::string skipped;
    for (const fs::path& folder : path_folders()) {
        std::error_code error;
        for (const fs::directory_entry& e : fs::directory_iterator(folder, error)) {
            const fs::path link = bin / e.path().filename();
            if (!is_missing(e.path().filename()) && !fs::exists(link))
                fs::create_symlink(e.path(), link);
        }
        skipped += (skipped.empty() ? "" : ";") + folder.string();
    }
    if (hidden == Hidden::unrunnable)
        for (const Missing& m : missing) {
            write_fixture(bin / m.tool,
                          [](std::ostream& file) { file << "#!/bin/sh\nexit 0\n"; });
            fs::permissions(bin / m.tool, fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
        }
    RunOptions options;
    options.args = {"-G", "DEB", "--config", config, "-B", out, "-D",
                    "CMAKE_IGNORE_PATH=" + skipped};
    options.env = {"PATH=" + bin.string()};
    const RunResult r = run_program(CPACK_COMMAND, options);
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    for (const Missing& m : missing) {
        EXPECT_NE(r.err.find(m.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("install " + m.package + " (Debian package)"), std::string::npos)
            << r.err;
    }
    std::error_code none;  // no folder for packages, or one without a package
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(out, none))
        EXPECT_NE(e.path().extension(), ".deb") << e.path();
    return r;
}

// Without dpkg-shlibdeps, which finds the package's dependencies, or file, which it needs, cpack
// makes no package at all, where it would make one that depends on nothing, and names the
// Debian package to install. A tool that is there but cannot be run is missing too, as CPack's
// own search for it finds nothing.
TEST(DebianPackageBuilds, StopWithoutTheToolsThatFindTheDependencies)
{
    const Missing shlibdeps{"dpkg-shlibdeps", "dpkg-shlibdeps was not found", "dpkg-dev"},
        file{"file", "file was not found", "file"};
    for (const Missing& m : {shlibdeps, file})
        for (const Hidden hidden : {Hidden::absent, Hidden::unrunnable}) {
            SCOPED_TRACE((hidden == Hidden::absent ? "without " : "with an unrunnable ") + m.tool);
            expect_no_package_without({m}, BUILD_DIR "/CPackConfig.cmake", hidden);
        }
}

// Without both tools, one run names both packages, and one command that installs them.
TEST(DebianPackageBuilds, NameEveryMissingToolInOneRun)
{
    const RunResult r = expect_no_package_without(
        {{"dpkg-shlibdeps", "dpkg-shlibdeps was not found", "dpkg-dev"},
         {"file", "file was not found", "file"}});
    EXPECT_NE(r.err.find("sudo apt-get install dpkg-dev file\n"), std::string::npos) << r.err;
}

// With the distributions' flags, debug information included, and one SOURCE_DATE_EPOCH, the
// package is the same bytes from any build folder of the same sources: here two of different
// names and places, with the source folder mapped as dpkg-buildflags maps it.
TEST(DebianPackageBuilds, AreTheSameFromAnyBuildFolder)
{
    const TempDir dir;
    // As dpkg-buildflags gives them. A flag cannot hold a blank, so a source folder whose path
    // has one is not mapped.
    std::string flags = "-g -O2 -fstack-protector-strong -Wformat -Werror=format-security";
    if (std::string(SOURCE_DIR).find(' ') == std::string::npos)
        flags += " -ffile-prefix-map=" SOURCE_DIR "=.";
    // Two programs: two jobs build them, and more would only crowd the suite's own.
    const std::string jobs = "2";
    std::string first;
    for (const fs::path& binary :
         {dir.path() / "build", dir.path() / "debian" / "obj-x86_64-linux-gnu"}) {
        SCOPED_TRACE(binary.string());
        RunOptions configure;
        configure.args = {"-S", SOURCE_DIR, "-B", binary, "-DCMAKE_BUILD_TYPE=None",
                          "-DBUILD_TESTING=OFF"};
        configure.env = {"CXXFLAGS=" + flags, "LDFLAGS=-Wl,-z,relro"};
        RunOptions build;
        build.args = {"--build", binary, "-j", jobs};
        RunOptions package;
        package.args = {"-G", "DEB", "--config", binary / "CPackConfig.cmake", "-B",
                        binary / "packages"};
        package.env = {"SOURCE_DATE_EPOCH=1767225600"};
        for (const auto& [command, options] : std::vector<std::pair<std::string, RunOptions>>{
                 {CMAKE_COMMAND, configure},
                 {CMAKE_COMMAND, build},
                 {CPACK_COMMAND, package}}) {
            const RunResult r = run_program(command, options);
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        fs::path deb;
        for (const fs::directory_entry& e : fs::directory_iterator(binary / "packages"))
            if (e.path().extension() == ".deb") deb = e.path();
        ASSERT_FALSE(deb.empty());
        const std::string bytes = read_file(deb);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << "differs from the package of the first build folder";
    }
}

// The files and folders below `root` that others may write to.
std::vector<std::string> writable_by_others(const fs::path& root)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (!e.is_symlink() &&
            (e.status().permissions() & fs::perms::others_write) != fs::perms::none)
            found.push_back(fs::relative(e.path(), root).string());
    return found;
}

// The names of the entries of `folder`, in order.
std::vector<std::string> entries_of(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The package target, the usual way to package a CMake project, and a plain cpack make the
// Debian package and nothing else, beside CPack's working folder and CMake's record of the
// install, and nothing that others may write to, under a umask that lets the group write.
TEST(DebianPackageBuilds, ThePackageTargetMakesTheDebianPackageAlone)
{
    const TempDir dir;
    const fs::path binary = dir.path() / "build", out = dir.path() / "out";
    const auto run = [](const std::string& command, const std::vector<std::string>& args) {
        RunOptions options;
        options.args = args;
        options.umask = 002;
        const RunResult r = run_program(command, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    };
    run(CMAKE_COMMAND, {"-S", SOURCE_DIR, "-B", binary, "-DBUILD_TESTING=OFF"});
    run(CMAKE_COMMAND, {"--build", binary, "-j", "2"});
    std::vector<std::string> expected = entries_of(binary);
    ASSERT_FALSE(HasFatalFailure());
    run(CMAKE_COMMAND, {"--build", binary, "--target", "package"});
    run(CPACK_COMMAND, {"--config", binary / "CPackConfig.cmake", "-B", out});
    ASSERT_FALSE(HasFatalFailure());

    const RunResult r = run_program(DPKG, "", {"--print-architecture"});
    const std::string deb = "textfilters_" VERSION "_" + r.out.substr(0, r.out.find('\n')) + ".deb";
    expected.insert(expected.end(), {"_CPack_Packages", "install_manifest.txt", deb});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(binary), expected);
    EXPECT_EQ(entries_of(out), (std::vector<std::string>{"_CPack_Packages", deb}));
    EXPECT_EQ(writable_by_others(dir.path()), std::vector<std::string>{});
}

// Whether `program` is in a folder of PATH.
bool on_path(const std::string& program)
{
    const std::vector<fs::path> folders = path_folders();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& folder) { return fs::exists(folder / program); });
}

// A cross build's package is for the target's Debian architecture, in its name and its
// Architecture field, and depends on the target's packages; configured as the packaging notes
// have it, with the hardening flags, lintian has not a tag to give it. It needs a cross
// compiler with flex's library for another architecture, as Debian's multiarch packages give
// them. The flags that a packager exported for the native build are not the target's, and the
// cross build does not take them; nor is the build machine's architecture, which a packaging
// build exports too.
TEST(DebianPackageBuilds, AreForTheTargetOfACrossBuild)
{
    const RunResult native = run_program(DPKG, "", {"--print-architecture"});
    struct Target {
        std::string triplet, arch, processor, machine;  // machine: as file(1) names it
    };
    std::optional<Target> target;
    for (const Target& t : std::vector<Target>{
             {"arm-linux-gnueabihf", "armhf", "arm", "ARM"},
             {"aarch64-linux-gnu", "arm64", "aarch64", "ARM aarch64"},
             {"s390x-linux-gnu", "s390x", "s390x", "IBM S/390"},
             {"x86_64-linux-gnu", "amd64", "x86_64", "x86-64"}})
        if (!target && native.out != t.arch + "\n" && on_path(t.triplet + "-g++") &&
            fs::exists("/usr/lib/" + t.triplet + "/libfl.so"))
            target = t;
    if (!target)
        GTEST_SKIP() << "no cross compiler with flex's library for another architecture, as "
                        "g++-arm-linux-gnueabihf with libfl-dev:armhf";
    SCOPED_TRACE(target->triplet);
    const TempDir dir;
    // The sources' own toolchain file for the target where they have one, as the packaging
    // notes use it; else one made the same way.
    fs::path toolchain = fs::path(SOURCE_DIR) / "cmake" / (target->triplet + ".cmake");
    if (!fs::exists(toolchain)) {
        toolchain = dir.path() / "toolchain.cmake";
        write_fixture(toolchain, [&](std::ostream& file) {
            file << "set(CMAKE_SYSTEM_NAME Linux)\n"
                 << "set(CMAKE_SYSTEM_PROCESSOR " << target->processor << ")\n"
                 << "set(CMAKE_CXX_COMPILER " << target->triplet << "-g++)\n"
                 << "set(CMAKE_LIBRARY_ARCHITECTURE " << target->triplet << ")\n";
        });
    }
    const fs::path binary = dir.path() / "build";
    // As a packaging build runs, with the build machine's architecture exported, which must not
    // become the package's.
    std::vector<std::string> env = {"CXXFLAGS=", "CPPFLAGS=", "LDFLAGS="};
    for (const char* variable :
         {"DEB_HOST_ARCH", "DEB_BUILD_ARCH", "DEB_HOST_GNU_TYPE", "DEB_BUILD_GNU_TYPE"}) {
        const RunResult native_value =
            run_program(DPKG_ARCHITECTURE, "", {std::string("-q") + variable});
        ASSERT_EQ(native_value.exit_code, 0) << native_value.err;
        env.push_back(variable + ("=" + native_value.out.substr(0, native_value.out.find('\n'))));
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {CMAKE_COMMAND, "-S", SOURCE_DIR, "-B", binary, "-DBUILD_TESTING=OFF",
              "-DTEXTFILTERS_HARDENING=ON", "-DCMAKE_TOOLCHAIN_FILE=" + toolchain.string()},
             {CMAKE_COMMAND, "--build", binary, "-j", "2"},
             {CPACK_COMMAND, "-G", "DEB", "--config", binary / "CPackConfig.cmake", "-B",
              binary / "packages"}}) {
        SCOPED_TRACE(step[1]);
        RunOptions options;
        options.args.assign(step.begin() + 1, step.end());
        options.env = env;
        const RunResult r = run_program(step[0], options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    const fs::path deb =
        binary / "packages" / ("textfilters_" VERSION "_" + target->arch + ".deb");
    ASSERT_TRUE(fs::exists(deb)) << deb;
    RunResult r = run_program(DPKG_DEB, "", {"-f", deb, "Architecture"});
    EXPECT_EQ(r.out, target->arch + "\n");
    r = run_program(DPKG_DEB, "", {"-f", deb, "Depends"});
    EXPECT_NE(r.out.find("libc6 (>= "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libfl2 (>= "), std::string::npos) << r.out;
    const TempDir root;
    ASSERT_EQ(run_program(DPKG_DEB, "", {"-x", deb, root.path()}).exit_code, 0);
    for (const char* program : {"uncomment", "tally"}) {
        r = run_program(FILE_COMMAND, "", {"-b", root.path() / "usr/bin" / program});
        EXPECT_NE(r.out.find(", " + target->machine + ","), std::string::npos) << r.out;
    }
    r = run_program(LINTIAN, "", {"--pedantic", "-I", "-E", deb});
    EXPECT_EQ(r.out, "") << "lintian's tags";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // dpkg-architecture tells the target's architecture; without it there is no package.
    expect_no_package_without({{"dpkg-architecture", "dpkg-architecture", "dpkg-dev"}},
                              binary / "CPackConfig.cmake");
}

// The names of the files that git tracks at HEAD of the sources, in order.
std::vector<std::string> tracked_files()
{
    const RunResult r = run_program(GIT, "", {"-C", SOURCE_DIR, "ls-tree", "-r", "--name-only",
                                              "HEAD"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> files;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) files.push_back(line);
    std::sort(files.begin(), files.end());
    return files;
}

// Why the release tarball cannot be made here, as the dist target would refuse: git is missing,
// or the sources are not the top of a git checkout, as when an unpacked tarball lies inside
// another work tree. Empty when it can.
std::string why_no_tarball()
{
    if (std::string(GIT).empty()) return "git was not found";
    const RunResult r = run_program(GIT, "", {"-C", SOURCE_DIR, "rev-parse", "--show-toplevel"});
    if (r.exit_code != 0) return "the sources are not a git checkout: " + r.err;
    std::error_code ignored;
    const fs::path top = r.out.substr(0, r.out.find('\n'));
    if (fs::canonical(top, ignored) != fs::canonical(SOURCE_DIR, ignored))
        return "the sources lie inside the git work tree " + top.string() + " and are not its top";
    return "";
}

// Makes the release tarball at `output` as the dist target does, with `home` as HOME, whose
// .gitconfig is the user's git configuration.
RunResult make_tarball(const fs::path& output, const fs::path& home)
{
    RunOptions options;
    options.args = {"-DGIT=" GIT, "-DSOURCE_DIR=" SOURCE_DIR, "-DNAME=textfilters-" VERSION,
                    "-DOUTPUT=" + output.string(), "-P", SOURCE_DIR "/cmake/dist.cmake"};
    options.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()};
    return run_program(CMAKE_COMMAND, options);
}

// The release tarball is the same bytes whatever the git configuration of whoever makes it:
// files 0644, programs and folders 0755, line ends as committed, the same compression.
TEST(ReleaseTarball, IsTheSameWhateverTheGitConfiguration)
{
    const std::string why = why_no_tarball();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string top = "textfilters-" VERSION "/";
    // The programs among the tracked files.
    std::vector<std::string> programs;
    const RunResult tree = run_program(GIT, "", {"-C", SOURCE_DIR, "ls-tree", "-r", "HEAD"});
    std::istringstream entries(tree.out);
    for (std::string mode, type, object, path; entries >> mode >> type >> object >> path;)
        if (mode == "100755") programs.push_back(top + path);
    EXPECT_FALSE(programs.empty()) << tree.out << tree.err;

    const TempDir dir;
    const std::vector<std::string> configs = {
        "",
        "[tar]\n\tumask = 0002\n",
        "[tar \"tar.gz\"]\n\tcommand = gzip -c -1\n",
        "[core]\n\tautocrlf = true\n",
    };
    std::string first;
    for (size_t i = 0; i < configs.size(); ++i) {
        SCOPED_TRACE(".gitconfig: " + testing::PrintToString(configs[i]));
        const fs::path home = dir.path() / std::to_string(i);
        fs::create_directories(home);
        write_fixture(home / ".gitconfig", [&](std::ostream& file) { file << configs[i]; });
        const fs::path tarball = home / "textfilters.tar.gz";
        const RunResult r = make_tarball(tarball, home);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string bytes = read_file(tarball);
        if (i == 0) {
            first = bytes;
            const RunResult listing = run_program(TAR, "", {"-tvzf", tarball});
            std::istringstream lines(listing.out);
            for (std::string mode, owner, size, date, time, path;
                 lines >> mode >> owner >> size >> date >> time >> path;) {
                const bool program =
                    std::find(programs.begin(), programs.end(), path) != programs.end();
                EXPECT_EQ(mode, path.back() == '/' ? "drwxr-xr-x"
                                : program          ? "-rwxr-xr-x"
                                                   : "-rw-r--r--")
                    << path;
            }
        }
        EXPECT_TRUE(bytes == first) << "differs from the tarball made without a configuration";
    }
}

// The release tarball: the files that git tracks at HEAD, below one folder named for the
// version, and nothing else, whatever lies untracked beside them. The programs and the tests
// build from it, a test of each suite runs, and the programs install and work. The whole suite
// is this build's own to run: run again here, a failure anywhere would show as the tarball's.
TEST(ReleaseTarball, HoldsTheTrackedFilesAloneAndBuilds)
{
    const std::string why = why_no_tarball();
    if (!why.empty()) GTEST_SKIP() << why;
    RunResult r = run_program(CMAKE_COMMAND, "", {"--build", BUILD_DIR, "--target", "dist"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string top = "textfilters-" VERSION;
    const fs::path tarball = fs::path(BUILD_DIR) / (top + ".tar.gz");

    r = run_program(TAR, "", {"-tzf", tarball});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> files;
    std::istringstream listing(r.out);
    for (std::string entry; std::getline(listing, entry);) {
        ASSERT_EQ(entry.rfind(top + "/", 0), 0u) << entry;
        if (entry.back() != '/') files.push_back(entry.substr(top.size() + 1));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, tracked_files());

    const TempDir dir;
    r = run_program(TAR, "", {"-xzf", tarball, "-C", dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path source = dir.path() / top, binary = dir.path() / "build";
    // Within the suite's own jobs, a bounded number of its own.
    const std::string jobs = "2";
    // One quick test of each suite's program: each builds, starts and finds the programs.
    const std::vector<std::string> quick = {
        "Uncomment.RemovesCommentsAndKeepsEveryOtherByte", "Tally.WritesWordsNumbersAndTheSummary",
        "Arguments.AreIgnored", "Inputs.ARawTerminalsBytesAreScannedAsTheyCome",
        "SystemCalls.WhileTheInputIsReadyTheOutputGoesOutInBlocks",
        "Documentation.EveryRelativeLinkResolves"};
    std::string pattern;
    for (const std::string& name : quick) pattern += (pattern.empty() ? "^(" : "|") + name;
    pattern += ")$";
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {CMAKE_COMMAND, "-S", source, "-B", binary, "-DCMAKE_BUILD_TYPE=Release",
              "-DTEXTFILTERS_PACKAGING_TESTS=OFF"},
             {CMAKE_COMMAND, "--build", binary, "-j", jobs},
             {CTEST_COMMAND, "--test-dir", binary, "-j", jobs, "--output-on-failure",
              "--no-tests=error", "-R", pattern}}) {
        SCOPED_TRACE(step[1] + " " + step[2]);
        r = run_program(step[0], "", std::vector<std::string>(step.begin() + 1, step.end()));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    for (const std::string& name : quick)
        EXPECT_NE(r.out.find(name + " ."), std::string::npos) << name << " did not run: " << r.out;
    RunOptions install;
    install.args = {"--install", binary, "--prefix", "/usr"};
    install.env = {"DESTDIR=" + (dir.path() / "stage").string()};
    r = run_program(CMAKE_COMMAND, install);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(files_below(dir.path() / "stage/usr"), installed);
    expect_working_programs(dir.path() / "stage/usr/bin");
}

// A clone made where git turns line ends into CRLF, as core.autocrlf does on Windows and WSL,
// still has LF in every file, so that its scripts run and its build and tests work.
TEST(Clone, HasLFLineEndsWhateverTheGitConfiguration)
{
    const std::string why = why_no_tarball();
    if (!why.empty()) GTEST_SKIP() << why;
    const TempDir dir;
    write_fixture(dir.path() / ".gitconfig",
                  [](std::ostream& file) { file << "[core]\n\tautocrlf = true\n"; });
    RunOptions options;
    options.args = {"clone", "-q", SOURCE_DIR, dir.path() / "clone"};
    options.env = {"HOME=" + dir.path().string(),
                   "XDG_CONFIG_HOME=" + (dir.path() / ".config").string()};
    const RunResult r = run_program(GIT, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> files = tracked_files();
    EXPECT_FALSE(files.empty());
    for (const std::string& file : files)
        EXPECT_EQ(read_file(dir.path() / "clone" / file).find('\r'), std::string::npos) << file;
}

// The source package would pack whatever lies in the source folder; it says to use the
// release tarball instead.
TEST(ReleaseTarball, IsWhatPackageSourcePointsTo)
{
    const RunResult r = run_program(CMAKE_COMMAND, "",
                                    {"--build", BUILD_DIR, "--target", "package_source"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find("--target dist"), std::string::npos) << r.out << r.err;
}

// A packaging build with DEB_BUILD_OPTIONS=nocheck runs no test, and builds none either, though
// GoogleTest is there; -DBUILD_TESTING=ON still asks for them, and without nocheck they are in.
TEST(Configure, BuildsNoTestUnderNocheck)
{
    struct Run {
        std::string build_options;
        std::vector<std::string> options;
        bool tests;
    };
    for (const Run& run : std::vector<Run>{{"parallel=2 nocheck", {}, false},
                                           {"nocheck", {"-DBUILD_TESTING=ON"}, true},
                                           {"parallel=2", {}, true}}) {
        SCOPED_TRACE("DEB_BUILD_OPTIONS=" + run.build_options + " " +
                     testing::PrintToString(run.options));
        const TempDir dir;
        RunOptions options;
        options.args = {"-S", SOURCE_DIR, "-B", dir.path(), "-DTEXTFILTERS_PACKAGING_TESTS=OFF"};
        options.args.insert(options.args.end(), run.options.begin(), run.options.end());
        options.env = {"DEB_BUILD_OPTIONS=" + run.build_options};
        const RunResult r = run_program(CMAKE_COMMAND, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(fs::exists(dir.path() / "tests"), run.tests) << "the tests' build folder";
    }
}

// Without GoogleTest, as in a packager's build that runs no tests, configure goes on without the
// tests and says how to ask for them, and a ctest run all the same fails and says why; asked for
// the tests, configure stops; with BUILD_TESTING or the tests off, it says nothing of them, and
// ctest has nothing to run.
TEST(Configure, GoesOnWithoutGoogleTestUnlessTheTestsAreAskedFor)
{
    struct Run {
        std::vector<std::string> options;
        bool fails;
        std::string said;  // on standard output, or for a failure on standard error
    };
    const std::string off = "-- The tests are off: GoogleTest was not found (Debian package "
                            "libgtest-dev). -DTEXTFILTERS_TESTS=ON asks for them.\n";
    for (const Run& run : std::vector<Run>{
             {{}, false, off},
             {{"-DTEXTFILTERS_TESTS=ON"}, true, "install libgtest-dev"},
             {{"-DTEXTFILTERS_PACKAGING_TESTS=ON"}, true, "install libgtest-dev"},
             {{"-DBUILD_TESTING=OFF"}, false, ""},
             {{"-DTEXTFILTERS_TESTS=OFF"}, false, ""},
         }) {
        SCOPED_TRACE(testing::PrintToString(run.options));
        const TempDir dir;
        RunOptions options;
        options.args = {"-S", SOURCE_DIR, "-B", dir.path(),
                        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"};
        options.args.insert(options.args.end(), run.options.begin(), run.options.end());
        const RunResult r = run_program(CMAKE_COMMAND, options);
        EXPECT_EQ(r.exit_code != 0, run.fails) << r.out << r.err;
        const std::string& said = run.fails ? r.err : r.out;
        if (run.said.empty()) {
            EXPECT_EQ(r.out.find("GoogleTest"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(said.find(run.said), std::string::npos) << said;
        }
        if (run.fails) continue;
        // Plain ctest, as a packager runs it.
        const RunResult ctest = run_program(CTEST_COMMAND, "", {"--test-dir", dir.path()});
        if (run.said.empty()) {
            EXPECT_EQ(ctest.exit_code, 0) << ctest.out << ctest.err;
            EXPECT_NE(ctest.err.find("No tests were found"), std::string::npos) << ctest.err;
        } else {
            EXPECT_NE(ctest.exit_code, 0) << ctest.out << ctest.err;
            EXPECT_NE(ctest.out.find("1 tests failed out of 1"), std::string::npos) << ctest.out;
            for (const char* word : {"GoogleTest was not found", "libgtest-dev",
                                     "-DBUILD_TESTING=OFF", "nocheck"})
                EXPECT_NE(ctest.out.find(word), std::string::npos) << word << " in " << ctest.out;
        }
    }
}

// The command by which the programs' scanner of `dir`'s build is compiled.
std::string scanner_compile_command(const fs::path& dir)
{
    const std::string commands = read_file(dir / "compile_commands.json");
    const size_t at = commands.find("generated/uncomment/lex.yy.cc\"");
    if (at == std::string::npos) return "";
    const size_t start = commands.rfind("\"command\"", at);
    return start == std::string::npos ? "" : commands.substr(start, at - start);
}

// A configure with no build type, as typed by habit, compiles with optimisation, as Release
// does; a packager's None, or an empty build type, compiles with the packager's flags alone.
TEST(Configure, WithNoBuildTypeOptimises)
{
    struct Run {
        std::vector<std::string> options;
        bool release;  // Release's -O3 after the packager's flags, or these alone
    };
    for (const Run& run : std::vector<Run>{
             {{}, true},
             {{"-DCMAKE_BUILD_TYPE="}, true},
             {{"-DCMAKE_BUILD_TYPE=None"}, false},
         }) {
        SCOPED_TRACE(testing::PrintToString(run.options));
        const TempDir dir;
        RunOptions options;
        options.args = {"-S", SOURCE_DIR, "-B", dir.path(), "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                        "-DTEXTFILTERS_TESTS=OFF"};
        options.args.insert(options.args.end(), run.options.begin(), run.options.end());
        options.env = {"CXXFLAGS=-O1 -g"};
        const RunResult r = run_program(CMAKE_COMMAND, options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string command = scanner_compile_command(dir.path());
        const size_t packagers = command.find(" -O1 -g "), release = command.find(" -O3 ");
        EXPECT_NE(packagers, std::string::npos) << command;
        if (run.release) {
            EXPECT_NE(release, std::string::npos) << command;
            EXPECT_GT(release, packagers) << "the later one wins: " << command;
        } else {
            EXPECT_EQ(release, std::string::npos) << command;
        }
    }
}

// A warning of flex's stops the build: with a rule removed, bytes are left to the default rule,
// which nodefault takes away, and the scanner that flex would make builds, then stops with
// "flex scanner jammed" at the first of them. No scanner is left for the next build to take.
TEST(Build, StopsAtAWarningOfFlex)
{
    const TempDir dir;
    const fs::path source = dir.path() / "source", binary = dir.path() / "build";
    fs::create_directories(source);
    for (const char* entry : {"CMakeLists.txt", "CMakePresets.json", "CHANGELOG", "LICENSE",
                              "cmake", "common", "man", "tally", "uncomment"})
        fs::copy(fs::path(SOURCE_DIR) / entry, source / entry, fs::copy_options::recursive);
    std::string scanner = read_file(source / "tally" / "tally.l");
    const std::string rule = "\\n                  count = add(count, 1);\n";
    const size_t at = scanner.find(rule);
    ASSERT_NE(at, std::string::npos) << "tally's newline rule is not in tally.l";
    scanner.erase(at, rule.size());
    write_fixture(source / "tally" / "tally.l", [&](std::ostream& file) { file << scanner; });
    RunResult r = run_program(CMAKE_COMMAND, "",
                              {"-S", source, "-B", binary, "-DBUILD_TESTING=OFF"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = run_program(CMAKE_COMMAND, "", {"--build", binary, "--target", "tally"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find("default rule can be matched"), std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fs::exists(binary / "tally"));
    EXPECT_FALSE(fs::exists(binary / "generated" / "tally" / "lex.yy.cc"));
}

// Built in the source folder, the programs would be made where their folders are: configure
// refuses, and says what to do.
TEST(Configure, RefusesToBuildInTheSourceFolder)
{
    const TempDir dir;
    for (const char* file : {"CMakeLists.txt", "CMakePresets.json"})
        fs::copy(fs::path(SOURCE_DIR) / file, dir.path() / file);
    const RunResult r = run_program(CMAKE_COMMAND, "", {"-S", dir.path(), "-B", dir.path()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Build in a folder of its own"), std::string::npos)
        << r.err;
    // The command to run stands on a line of its own, so that it copies as it is.
    bool alone = false;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start != line.npos && line.compare(start, line.npos, "cmake -S . -B build") == 0)
            alone = true;
    }
    EXPECT_TRUE(alone) << r.err;
}

}  // namespace
