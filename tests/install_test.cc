// The filters as users get them: the manual pages, an install into a prefix, the Debian
// package and the source package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
    "share/man/man1/tally.1",
    "share/man/man1/uncomment.1",
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    std::istringstream tags(r.out);
    for (std::string line; std::getline(tags, line);) {
        const bool unhardened = line.rfind("I: textfilters: hardening-no-", 0) == 0;
        EXPECT_TRUE(!HARDENED && unhardened) << line;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The sources alone, under one folder named for the version, from which the programs build.
TEST(SourcePackage, HoldsTheSourcesAloneAndBuilds)
{
    const TempDir out;
    RunResult r = run_program(CPACK_COMMAND, "",
                              {"--config", BUILD_DIR "/CPackSourceConfig.cmake", "-B", out.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string top = "textfilters-" VERSION "-Source";
    const fs::path tarball = out.path() / (top + ".tar.gz");
    ASSERT_TRUE(fs::exists(tarball)) << tarball;

    r = run_program(TAR, "", {"-tzf", tarball});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> entries;  // each below the top folder, as "/dir/file"
    std::istringstream listing(r.out);
    for (std::string entry; std::getline(listing, entry);) {
        EXPECT_EQ(entry.rfind(top + "/", 0), 0u) << entry;
        const std::string path = "/" + entry.substr(std::min(entry.size(), top.size() + 1));
        const std::string first = path.substr(1, path.find('/', 1) - 1);
        EXPECT_TRUE(first != ".git" && first.rfind("build", 0) != 0 && first != "stage" &&
                    path.find(".deb") == std::string::npos)
            << entry;
        entries.push_back(path);
    }
    for (const char* source : {"/CMakeLists.txt", "/LICENSE", "/CHANGELOG",
                               "/uncomment/uncomment.l", "/tally/tally.l",
                               "/cmake/debian-files.cmake.in", "/man/tally.1"})
        EXPECT_NE(std::find(entries.begin(), entries.end(), source), entries.end()) << source;

    const TempDir build;
    r = run_program(TAR, "", {"-xzf", tarball, "-C", build.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path source = build.path() / top, binary = build.path() / "build";
    r = run_program(CMAKE_COMMAND, "", {"-S", source, "-B", binary, "-DBUILD_TESTING=OFF"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = run_program(CMAKE_COMMAND, "", {"--build", binary});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_working_programs(binary);
}

}  // namespace
