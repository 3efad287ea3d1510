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
    size_t summary = 0;        // what the output of one line of letters has beyond that line
    std::string endless;       // a line with output, repeated without end
    std::string plain;         // the same, whose newline is written too
    std::string partial_kept;  // what stays written of `partial` when reading fails after it
    std::vector<Case> parts;   // input that comes in parts, and each part's output at once
    std::string rest;          // the output once the input has ended after them
};

// A partial line, as a terminal passes it on with the end-of-file key.
inline const std::string partial = "kept /* x */ text";

inline const std::vector<Filter> filters = [] {
    Filter uncomment;
    uncomment.path = UNCOMMENT;
    uncomment.input = "kept /* gone */ text\n";
    uncomment.kept = "kept  text\n";
    uncomment.summary = 0;
    uncomment.endless = "int a; // note\n";
    uncomment.plain = "int a;\n";
    uncomment.partial_kept = "kept  text";
    uncomment.parts = {
        {"int a; /* x */ b\n", "int a;  b\n"}, {"c // note", "c "}, {"\nd /* open", "d "}};
    uncomment.rest = "";
    // No summary after a read error, and tally's last word may go on; a word or a number that
    // may go on waits for the byte after it.
    Filter tally;
    tally.path = TALLY;
    tally.input = "abc 12\n";
    tally.kept = "abc\n12  12\n";
    tally.summary = 4;
    tally.endless = "abc 12\n";
    tally.plain = "abc 12\n";
    tally.partial_kept = "kept\nx\n";
    tally.parts = {{"abc 12\n", "abc\n12  12\n"}, {"x -5 y", "x\n-5  -5\n"}, {"\n", "y\n"}};
    tally.rest = "2  7";
    return std::vector<Filter>{uncomment, tally};
}();

// A program's name as a parameterized test's name takes it: "Uncomment" for .../uncomment.
inline std::string program_name(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The message of a read that fails, the same for both.
inline const std::string read_failed = "input in flex scanner failed\n";
