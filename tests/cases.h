// Inputs that the suites share: tables of cases, with the complete output that a program must
// write for each, and inputs built of repeated units.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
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
        EXPECT_EQ(r.exit_code, 0);
    }
}

// The 256 byte values in order.
inline std::string all_bytes()
{
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

// Writes `unit` over and over to `file`, whole units, `total` bytes or a little more; returns
// how many bytes.
inline size_t write_repeated(std::ofstream& file, const std::string& unit, size_t total)
{
    std::string block;
    while (block.size() < (1u << 20)) block += unit;
    size_t n = 0;
    for (; n < total; n += block.size()) file << block;
    return n;
}
