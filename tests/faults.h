// How a suite asks the library of faults (faults.cc) for failures: the suites that include this
// are built with FAULTS_DIR and FAULTS_NAME, where the library is and its file's name.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"

// The environment that preloads the library of faults and asks it for `faults`.
inline std::vector<std::string> with_faults(const std::string& faults)
{
    const char* paths = std::getenv("LD_LIBRARY_PATH");
    return {std::string("LD_PRELOAD=") + FAULTS_NAME,
            std::string("LD_LIBRARY_PATH=") + FAULTS_DIR + (paths && *paths ? ":" : "") +
                (paths ? paths : ""),
            "TEXTFILTERS_FAULTS=" + faults};
}

// Whether the library can trap system calls here, which it denies by ending the program it is
// loaded into with status 125.
inline bool can_trap()
{
    RunOptions options;
    options.env = with_faults("read=-");
    return run_program(TALLY, options).exit_code != 125;
}
