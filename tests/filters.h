// The two programs side by side, for the suites that test what both do alike: for each, the
// inputs that show its output, what stays of it when a read fails, and the message of a read
// that fails. The suites that include this are built with both UNCOMMENT and TALLY.
#pragma once

#include <string>
#include <vector>

#include "cases.h"

struct Filter {
    std::string path;
    std::string input, kept;   // a line, and what stays written when reading fails after it
    size_t summary;            // what the output of one line of letters has beyond that line
    std::string endless;       // a line with output, repeated without end
    std::string plain;         // the same, whose newline is written too
    std::string partial_kept;  // what stays written of `partial` when reading fails after it
    std::vector<Case> parts;   // input that comes in parts, and each part's output at once
    std::string rest;          // the output once the input has ended after them
};

// A partial line, as a terminal passes it on with the end-of-file key.
inline const std::string partial = "kept /* x */ text";

inline const std::vector<Filter> filters = {
    {UNCOMMENT, "kept /* gone */ text\n", "kept  text\n", 0, "int a; // note\n", "int a;\n",
     "kept  text",
     {{"int a; /* x */ b\n", "int a;  b\n"}, {"c // note", "c "}, {"\nd /* open", "d "}},
     ""},
    // No summary after a read error, and tally's last word may go on; a word or a number that
    // may go on waits for the byte after it.
    {TALLY, "abc 12\n", "abc\n12  12\n", 4, "abc 12\n", "abc 12\n", "kept\nx\n",
     {{"abc 12\n", "abc\n12  12\n"}, {"x -5 y", "x\n-5  -5\n"}, {"\n", "y\n"}},
     "2  7"},
};

// A program's name as a parameterized test's name takes it: "Uncomment" for .../uncomment.
inline std::string program_name(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The message of a read that fails, the same for both.
inline const std::string read_failed = "input in flex scanner failed\n";
