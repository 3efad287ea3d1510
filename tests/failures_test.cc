// What both programs meet alike: arguments, input that cannot be read, and output that cannot
// be written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cases.h"
#include "faults.h"
#include "filters.h"
#include "run_program.h"
#include "waiting_file.h"

namespace {

// Inputs sent to a program whose input stays open, and the output that is settled before the
// next read: a line that waits for the next one, and for tally the lines before a long word,
// whose read waits for more of it.
struct Sent {
    std::string program, input, settled;
};
const std::vector<Sent> open_inputs_sent = {
    {UNCOMMENT, "int a; // note", "int a; "},
    {TALLY, "abc 12\n", "abc\n12  12\n"},
    {TALLY, "first 1\n" + std::string(20000, 'w'), "first\n1  1\n"}};

// Only standard input is read: a file named on the command line is not opened, and an option is
// neither obeyed nor refused.
TEST(Arguments, AreIgnored)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const RunResult plain = run_program(filter.path, filter.input);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"/"}, {"/nonexistent"}, {"--help"}, {"-", "-x", ""}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            const RunResult r = run_program(filter.path, filter.input, args);
            EXPECT_TRUE(same(r.out, plain.out));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
}

TEST(Failures, StandardStreamsThatCannotBeUsed)
{
    struct Stream {
        const char* what;
        void (*set_up)(RunOptions&);
        std::string err;
    };
    const std::vector<Stream> streams = {
        {"standard input is a directory", [](RunOptions& o) { o.stdin_path = "/"; },
         read_failed},
        {"standard input is closed", [](RunOptions& o) { o.close_stdin = true; },
         read_failed},
        {"standard output is closed", [](RunOptions& o) { o.close_stdout = true; },
         "write error: Bad file descriptor\n"},
        // Nothing was to be written when the read failed: one message, of the read.
        {"standard input is a directory, standard output closed",
         [](RunOptions& o) {
             o.stdin_path = "/";
             o.close_stdout = true;
         },
         read_failed},
    };
    for (const Filter& filter : filters) {
        for (const Stream& stream : streams) {
            SCOPED_TRACE(filter.path + ": " + stream.what);
            RunOptions options;
            options.input = filter.input;
            stream.set_up(options);
            const RunResult r = run_program(filter.path, options);
            EXPECT_TRUE(same(r.out, ""));
            EXPECT_EQ(r.err, stream.err);
            EXPECT_EQ(r.exit_code, 2) << r.err;
        }
    }
}

TEST(Failures, AReadErrorAfterSomeInput)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const Fd input(failing_input(filter.input));
        RunOptions options;
        options.stdin_fd = input.get();
        const RunResult r = run_program(filter.path, options);
        EXPECT_TRUE(same(r.out, filter.kept));
        EXPECT_EQ(r.err, read_failed);
        EXPECT_EQ(r.exit_code, 2) << r.err;
    }
}

// A read that fails after the byte that ends a long word or number, where the input ends: the
// token's line and those of the whole lines after it are written, then the message. A read that
// fails inside one keeps the lines before it, and perhaps a first part of it. From a
// file, a pipe and a socket, with a failure that lasts and with one that the system reports
// once, as a socket's reset, and then gives the end of the input.
TEST(Failures, AReadThatFailsAfterALongTokenKeepsItsLine)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    const std::string letters(20000, 'a'), x(16383, 'x'), q(30000, 'q');
    const std::string digits(16383, '7'), more_digits(50000, '3');
    // Each input, what stays written of its output, and the unfinished token, of which a first
    // part may be written too.
    struct Input {
        std::string in, kept, unfinished;
    };
    const std::vector<Input> inputs = {
        {"first 1\n" + letters + "\nb 5\n", "first\n1  1\n" + letters + "\nb\n5  5\n", ""},
        // The sign settles the number; its own number is unfinished.
        {digits + "-12345", number_line(digits), "-12345"},
        {x + "*/", x + "\n", ""},
        {q + "Q", q + "\n", ""},
        {more_digits + "\n", number_line(more_digits), ""},
        {"first 1\n" + q, "first\n1  1\n", q},
        {"first 1\n-" + more_digits, "first\n1  1\n", "-" + more_digits},
    };
    enum class Source { file, pipe, socket };
    for (const Input& row : inputs) {
        const std::string &input = row.in, &kept = row.kept;
        const TempDir dir;
        const std::string in_path = dir.path() / "in";
        write_fixture(in_path, [&](std::ostream& in) { in << input; });
        for (const Source source : {Source::file, Source::pipe, Source::socket}) {
            for (const bool lasting : {false, true}) {
                SCOPED_TRACE(std::to_string(input.size()) + " bytes ending " +
                             testing::PrintToString(input.substr(input.size() - 8)) + " from " +
                             (source == Source::file   ? "a file"
                              : source == Source::pipe ? "a pipe"
                                                       : "a socket") +
                             (lasting ? ", a lasting failure" : ", a failure once"));
                RunOptions options;
                // A socket is reset once by itself; for good, the ends after it fail too.
                std::string faults = source == Source::socket ? "" : "eof=EIO";
                if (lasting) faults = "eof=EIO,EIO,EIO,EIO";
                options.env = with_faults(faults);
                if (source == Source::file) {
                    options.stdin_path = in_path;
                }
                Pipe holding;
                write_all(holding.end[1].get(), input);  // the pipe holds it all
                holding.end[1].reset();
                const Fd socket(source == Source::socket ? failing_input(input) : -1);
                if (source == Source::pipe) options.stdin_fd = holding.end[0].get();
                if (source == Source::socket) options.stdin_fd = socket.get();
                const RunResult r = run_program(TALLY, options);
                EXPECT_EQ(r.exit_code, 2) << r.err;
                EXPECT_EQ(r.err, read_failed);
                EXPECT_TRUE(settled_then_a_first_part(r.out, kept, kept + row.unfinished));
            }
        }
    }
}

// A terminal that hangs up while the program reads it, as when its window is closed, fails the
// read, and what was typed before is processed first: a whole line, or a partial one passed on
// with the end-of-file key, all of which is written but a last word of tally, which may go on.
// Either is written before the hang-up, as soon as it has been read. (It is not the program's
// controlling terminal here, so no SIGHUP comes first.) So it is where the terminal is in
// non-blocking mode, where the program waits in poll, at no cost, and the read after the
// hang-up finds no bytes, as at an end of input.
TEST(Failures, ATerminalThatHangsUpWhileItIsRead)
{
    using Output = Terminal::Output;
    for (const Filter& filter : filters) {
        for (const auto& [whole, output] : {std::pair{true, Output::pipe},
                                            std::pair{false, Output::pipe},
                                            std::pair{true, Output::pipe_nonblocking},
                                            std::pair{false, Output::pipe_nonblocking}}) {
            SCOPED_TRACE(filter.path + (whole ? ", a whole line" : ", a partial line and ^D") +
                         (output == Output::pipe ? "" : ", non-blocking"));
            Terminal terminal(filter.path, output);
            terminal.type(whole ? filter.input : partial);
            if (!whole) terminal.type_end_of_file();
            const std::string& kept = whole ? filter.kept : filter.partial_kept;
            EXPECT_TRUE(same(terminal.read_until(kept), kept));
            ASSERT_TRUE(terminal.wait_until_reading());
            if (whole && output == Output::pipe_nonblocking) {
                EXPECT_TRUE(terminal.waits_at_no_cost());
            }
            terminal.hang_up();
            EXPECT_EQ(terminal.wait(), 2);
            EXPECT_EQ(terminal.errors(), read_failed);
            EXPECT_TRUE(same(terminal.output(), ""));
        }
    }
}

// Before a read that would wait, what the output block holds is written, so a write that fails
// ends the program while its input stays open, through a pipe, a FIFO or a socket: for a line
// that waits for the next one, and for the lines before a long word of tally, whose read waits
// for more of it.
TEST(Failures, AWriteThatFailsWhileTheInputStaysOpen)
{
    for (const auto& [program, input, settled] : open_inputs_sent) {
        for (const auto& [source, from] : open_inputs) {
            SCOPED_TRACE(program + " < " + testing::PrintToString(input.substr(0, 16)) +
                         " from " + from + " into /dev/full");
            Coprocess coprocess(program, source, Coprocess::Output::full_device);
            coprocess.send(input);
            EXPECT_EQ(coprocess.wait(), 2) << "not ended while the input was open";
            EXPECT_EQ(coprocess.errors(), "write error: No space left on device\n");
        }
    }
}

TEST(Failures, AWriteThatFails)
{
    // Around whole output blocks the failure can come at the write of a full block during the
    // scan, or at the last write at exit, with little or nothing left for it; the reason is known
    // either way.
    std::vector<size_t> sizes = {8, size_t{1} << 20};
    for (size_t size = block_size - 2; size <= block_size + 2; ++size)
        for (const size_t blocks : {1, 2, 3}) sizes.push_back(size * blocks);
    for (const Filter& filter : filters) {
        for (const size_t size : sizes) {
            SCOPED_TRACE(filter.path + ", output of " + std::to_string(size) + " bytes");
            RunOptions options;
            // size - 1 letters and a newline make an output of `size` bytes.
            options.input = std::string(size - 1 - filter.summary, 'x') + "\n";
            options.stdout_path = "/dev/full";
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.err, "write error: No space left on device\n");
            EXPECT_EQ(r.exit_code, 2) << r.err;
        }
    }
}

// Before each read of a terminal that would wait, what the output block holds is written, as the
// program is and under stdbuf: the "a " of "a // note" that waits for a newline, and every line.
// When that write fails, the program ends at once, though the next write might succeed.
TEST(Failures, AWriteThatFailsBeforeTheTerminalIsRead)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    const std::vector<std::pair<std::string, std::string>> typed = {
        {UNCOMMENT, "a // note\n"}, {TALLY, "abc 12\n"}};
    for (const auto& [program, line] : typed) {
        for (const std::string buffering : {"", "-oL"}) {
            SCOPED_TRACE(program + " into a pipe whose first write fails" +
                         (buffering.empty() ? "" : " under stdbuf " + buffering));
            const Start start = under_stdbuf(program, buffering);
            Terminal terminal(start.path, Terminal::Output::pipe, start.args,
                              with_faults("write=EIO"));
            terminal.type(line);
            ASSERT_TRUE(terminal.wait_until_reading());
            EXPECT_FALSE(terminal.running()) << "reads on after the failed write";
            EXPECT_EQ(terminal.wait(), 2);
            EXPECT_EQ(terminal.errors(), "write error: Input/output error\n");
            EXPECT_TRUE(same(terminal.output(), "")) << "written after the failure";
        }
    }
}

// The write before a read of a terminal fails where the terminal that is the output has hung
// up: the program ends at once.
TEST(Failures, AWriteIntoATerminalThatHangsUpBeforeTheNextRead)
{
    Terminal terminal(UNCOMMENT, Terminal::Output::other_terminal);
    terminal.type("a\n");
    EXPECT_TRUE(same(terminal.read_until("a\n"), "a\n"));
    terminal.hang_up_output();
    terminal.type("b // note\n");
    ASSERT_TRUE(terminal.wait_until_reading());
    EXPECT_FALSE(terminal.running()) << "reads on after the failed write";
    EXPECT_EQ(terminal.wait(), 2);
    EXPECT_EQ(terminal.errors(), "write error: Input/output error\n");
}

// A write that fails once, and would succeed if it were made again, ends the program there,
// whatever stdbuf asks for: what was written is a prefix of a complete run's output, the message
// gives that failure's reason, and no write is made after it (the library that fails it would
// tell of one on standard error, and the write after it would fail with another reason). The
// writes before it are of whole blocks of 8 KiB.
TEST(Failures, AWriteThatFailsOnceEndsTheProgramThere)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    enum class Writes { blocks, lines, bytes, terminal };
    const std::vector<std::pair<Writes, const char*>> bufferings = {
        {Writes::blocks, "into a pipe, in blocks"},
        {Writes::lines, "into a pipe, under stdbuf -oL"},
        {Writes::bytes, "into a pipe, under stdbuf -o0"},
        {Writes::terminal, "into a terminal"},
    };
    for (const Filter& filter : filters) {
        // Output of several blocks, with a line longer than a block, from an input that a pipe
        // holds.
        std::string input;
        while (input.size() < 55000) input += filter.input;
        input += std::string(9000, 'w') + "\n" + filter.input;
        const std::string complete = run_program(filter.path, input).out;
        for (const auto& [writes, what] : bufferings) {
            for (const int failing : {1, 2, 4}) {
                SCOPED_TRACE(filter.path + " " + what + ", write " + std::to_string(failing) +
                             " fails");
                std::string made;
                for (int i = 1; i < failing; ++i) made += "-,";
                const Start start = under_stdbuf(filter.path, writes == Writes::lines ? "-oL"
                                                              : writes == Writes::bytes ? "-o0"
                                                                                        : "");
                ChildOptions child;
                child.args = start.args;
                child.env = with_faults("write=" + made + "EIO,ENOSPC");
                Spawned::Streams streams;
                streams.input = input;  // the pipe holds it all
                if (writes == Writes::terminal) streams.out = Spawned::terminal;
                Spawned program(start.path, streams, child);
                const std::string written = program.rest_of_output();  // a terminal's ends in EIO
                EXPECT_EQ(program.wait(20), 2);
                EXPECT_EQ(program.errors(), "write error: Input/output error\n");
                EXPECT_LT(written.size(), complete.size());
                EXPECT_TRUE(complete.compare(0, written.size(), written) == 0)
                    << "not a prefix: " << written.size() << " bytes";
                // Whole blocks, whatever stdbuf asks: no write of a line or a byte alone.
                EXPECT_GE(written.size(), size_t(failing - 1) * block_size);
            }
        }
    }
}

// A write that takes part of its bytes, that a signal interrupts, or that would wait on a
// non-blocking output is no failure: it is made again for the rest, after waiting for room in
// the last case, and the output comes whole.
TEST(Failures, AWriteCutShortOrInterruptedIsMadeAgain)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    for (const Filter& filter : filters) {
        std::string input;
        while (input.size() < 55000) input += filter.input;
        const std::string complete = run_program(filter.path, input).out;
        for (const std::string writes :
             {"EINTR,EINTR,-,EINTR", "100,1,EINTR,5000,1", "EAGAIN,-,EAGAIN,EAGAIN,1,EAGAIN"}) {
            SCOPED_TRACE(filter.path + ", writes " + writes);
            RunOptions options;
            options.input = input;
            options.env = with_faults("write=" + writes);
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same(r.out, complete));
        }
    }
}

// An output that takes nothing for a while is waited for, as a blocking one would be, however it
// says so: a pipe in non-blocking mode that a reader has let fill up, read from a pipe, a FIFO
// or a socket that stays open, or from a terminal in every buffering; and a terminal whose
// output is stopped with Ctrl-S, shared in non-blocking mode with its input and errors, as a
// parent can leave it. Once the output takes bytes again, all of it comes, and nothing fails.
TEST(Failures, AnOutputThatTakesNothingForAWhileIsWaitedFor)
{
    for (const auto& [program, input, line_out] : open_inputs_sent) {
        for (const auto& [source, from] : open_inputs) {
            SCOPED_TRACE(program + " < " + testing::PrintToString(input.substr(0, 16)) +
                         " from " + from + " into a full non-blocking pipe");
            Coprocess coprocess(program, source, Coprocess::Output::full_pipe);
            coprocess.send(input);
            ASSERT_TRUE(coprocess.wait_until_asleep());
            EXPECT_TRUE(coprocess.running()) << coprocess.errors();
            if (source == Coprocess::Input::nonblocking_pipe) {
                EXPECT_TRUE(coprocess.waits_at_no_cost());
            }
            const std::string backlog(coprocess.backlog(), '#');
            const std::string settled = backlog + line_out;
            EXPECT_EQ(coprocess.read_until(settled).substr(0, settled.size()), settled);
            coprocess.close_input();
            EXPECT_EQ(coprocess.wait(), 0) << coprocess.errors();
            EXPECT_EQ(coprocess.errors(), "");
        }
    }
    // A line typed, and its output, all of which comes before the next read.
    const std::vector<Case> typed = {{"a // note\n", "a "}, {"abc 12\n", "abc\n12  12\n"}};
    for (const std::string program : {UNCOMMENT, TALLY}) {
        const Case& line = typed[program == TALLY];
        for (const std::string buffering : {"", "-oL"}) {
            SCOPED_TRACE(program + " from a terminal into a full non-blocking pipe" +
                         (buffering.empty() ? "" : " under stdbuf " + buffering));
            const Start start = under_stdbuf(program, buffering);
            Terminal terminal(start.path, Terminal::Output::full_pipe, start.args);
            terminal.type(line.in);
            ASSERT_TRUE(terminal.wait_until_reading());
            EXPECT_TRUE(terminal.running()) << terminal.errors();
            const std::string settled = std::string(terminal.backlog(), '#') + line.out;
            EXPECT_TRUE(same(terminal.read_until(settled), settled));
            terminal.type_end_of_file();
            EXPECT_EQ(terminal.wait(), 0) << terminal.errors();
            EXPECT_TRUE(same(line.out + terminal.output(), run_program(program, line.in).out));
            EXPECT_EQ(terminal.errors(), "");
        }
    }
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path + ", 40 lines typed at a non-blocking terminal, stopped");
        Terminal terminal(filter.path, Terminal::Output::shared_nonblocking);
        terminal.stop_output();
        std::string lines;
        for (int i = 0; i < 40; ++i) lines += filter.input;
        terminal.type(lines);
        ASSERT_TRUE(terminal.wait_until_reading());
        EXPECT_TRUE(terminal.waits_at_no_cost());
        EXPECT_TRUE(same(terminal.drain(), "")) << "written while stopped";
        terminal.start_output();
        const std::string all = run_program(filter.path, lines).out;
        const std::string settled = all.substr(0, all.rfind('\n') + 1);
        EXPECT_TRUE(same(terminal.read_until(settled), settled));
        terminal.type_end_of_file();
        EXPECT_EQ(terminal.wait(), 0);
        EXPECT_TRUE(same(settled + terminal.output(), all)) << "and no message";
    }
}

// A message is written whole as the output is: into a standard error that takes nothing for a
// while, as a full pipe in non-blocking mode, it waits, and comes once there is room.
TEST(Failures, AMessageWaitsForRoomOnStandardError)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path + " into /dev/full, with errors into a full non-blocking pipe");
        Spawned::Streams streams;
        streams.input = filter.input;
        streams.out_path = "/dev/full";
        streams.err = Spawned::full_pipe;
        Spawned program(filter.path, streams);
        ASSERT_TRUE(wait_until_reading(program.pid()));  // in its poll for room
        const std::string message = "write error: No space left on device\n";
        EXPECT_EQ(read_until(program.error_output(), message),
                  std::string(program.backlog(), '#') + message);
        EXPECT_EQ(program.wait(20), 2);
    }
}

// Where no wait can be made, the read or the write fails at once, with its message and what
// came before it written, rather than being made again for ever: a write that takes nothing of
// its bytes, as a full disk; EAGAIN every time from a regular file, for which poll says "ready"
// at once, read or written, and from a pipe or into a full pipe whose poll says "ready" every
// time and never waits, as for a device without a poll method; a poll that fails, waiting for
// room in a full non-blocking pipe, for a non-blocking pipe's next bytes, or asking whether an
// empty packet is a sequenced-packet socket's end.
TEST(Failures, WhereNoWaitCanBeMadeTheReadOrTheWriteFails)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    // open_pipe stays open; packets hold an empty one after the line, with the peer there.
    enum class In { file, open_pipe, packets };
    enum class Out { pipe, file, full_pipe };
    struct Row {
        const char* what;
        In in;
        Out out;
        const char* faults;
        std::string err;  // the read's message where empty
        bool kept;        // the settled output of the line, or none
    };
    const std::vector<Row> rows = {
        {"a write that takes nothing", In::file, Out::pipe, "write=0",
         "write error: No space left on device\n", false},
        {"a regular file written that gives EAGAIN every time", In::file, Out::file,
         "write=EAGAIN*", "write error: Resource temporarily unavailable\n", false},
        {"a regular file read that gives EAGAIN every time", In::file, Out::pipe,
         "read=-,EAGAIN*", "", true},
        {"a pipe whose poll never waits", In::open_pipe, Out::pipe, "poll=1*", "", true},
        {"a full pipe whose poll never waits", In::file, Out::full_pipe, "poll=1*",
         "write error: Resource temporarily unavailable\n", false},
        {"a poll for room that fails", In::file, Out::full_pipe, "poll=ENOMEM",
         "write error: Cannot allocate memory\n", false},
        {"a poll for input that fails", In::open_pipe, Out::pipe, "poll=-,-,ENOMEM", "", true},
        {"a poll after an empty packet that fails", In::packets, Out::pipe, "poll=-,-,ENOMEM", "",
         true},
    };
    for (const Filter& filter : filters) {
        for (const Row& row : rows) {
            SCOPED_TRACE(filter.path + ": " + row.what);
            const TempDir dir;
            const std::string in_path = dir.path() / "in", out_path = dir.path() / "out";
            write_fixture(in_path, [&](std::ostream& file) { file << filter.input; });
            Spawned::Streams streams;
            Fd packets[2];
            if (row.in == In::file) {
                streams.in_path = in_path;
            } else if (row.in == In::open_pipe) {
                streams.input = filter.input;
                streams.input_open = true;
                streams.nonblocking_input = true;
            } else {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
                packets[0].reset(pair[0]);
                packets[1].reset(pair[1]);
                for (const std::string& record : {filter.input, std::string()})
                    ASSERT_EQ(send(pair[0], record.data(), record.size(), 0),
                              static_cast<ssize_t>(record.size()));
                streams.in = pair[1];
            }
            if (row.out == Out::full_pipe) streams.out = Spawned::full_pipe;
            if (row.out == Out::file) streams.out_path = out_path;
            ChildOptions child;
            child.env = with_faults(row.faults);
            Spawned program(filter.path, streams, child);
            EXPECT_EQ(program.wait(60), 2) << "above 128: killed, as it had not ended";
            EXPECT_EQ(program.errors(), row.err.empty() ? read_failed : row.err);
            const std::string written = row.out == Out::file
                                            ? read_file(out_path)
                                            : program.rest_of_output().substr(program.backlog());
            EXPECT_TRUE(same(written, row.kept ? filter.kept : ""));
        }
    }
}

// A call that cannot go on now once, and can when it is made again, goes on: EAGAIN once from a
// regular file, as a FUSE file system may give it, read or written, where poll says "ready"; and
// a poll that a signal interrupts after an empty sequenced packet, which is made again. The whole
// output comes, and status 0.
TEST(Failures, WhereACallCanGoOnWhenMadeAgainItGoesOn)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    enum class In { file, packets };  // packets: the line, then an empty one, then the peer's close
    struct Row {
        const char* what;
        In in;
        bool into_a_file;
        std::string faults;
    };
    // `first`, then 12 times `item`, `between`, and 12 times `item` again.
    auto often = [](const std::string& first, const std::string& item, const std::string& between) {
        std::string twelve = item;
        for (int i = 1; i < 12; ++i) twelve += "," + item;
        return first + twelve + between + twelve;
    };
    const std::vector<Row> rows = {
        {"a regular file read that gives EAGAIN once", In::file, false, "read=-,EAGAIN"},
        {"a regular file written that gives EAGAIN once", In::file, true, "write=EAGAIN"},
        {"an interrupted poll after an empty packet", In::packets, false, "poll=-,-,EINTR"},
        // More polls in vain than a wait may make in a row, but with progress between.
        {"a regular file read that gives EAGAIN often", In::file, false,
         often("read=3,", "EAGAIN", ",1,")},
        {"a regular file written that gives EAGAIN often", In::file, true,
         often("write=", "EAGAIN", ",1,")},
    };
    for (const Filter& filter : filters) {
        const std::string complete = run_program(filter.path, filter.input).out;
        for (const Row& row : rows) {
            SCOPED_TRACE(filter.path + ": " + row.what);
            const TempDir dir;
            RunOptions options;
            options.env = with_faults(row.faults);
            Fd packets;
            if (row.in == In::file) {
                options.stdin_path = dir.path() / "in";
                write_fixture(options.stdin_path,
                              [&](std::ostream& file) { file << filter.input; });
            } else {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
                packets.reset(pair[0]);
                const Fd peer(pair[1]);  // closed once it has sent them
                for (const std::string& record : {filter.input, std::string()})
                    ASSERT_EQ(send(peer.get(), record.data(), record.size(), 0),
                              static_cast<ssize_t>(record.size()));
                options.stdin_fd = packets.get();
            }
            if (row.into_a_file) options.stdout_path = dir.path() / "out";
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same(row.into_a_file ? read_file(options.stdout_path) : r.out, complete));
        }
    }
}

// A non-blocking input whose poll says "ready" at once while every read still finds nothing,
// as a device without a poll method: the read fails after a few tries, rather than being made
// again for ever, and what came before it is written. /dev/hwrng, and a FUSE file that does not
// answer poll.
TEST(Failures, ANonBlockingDeviceWithoutAPollMethodFailsTheRead)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const Fd device(open("/dev/hwrng", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (device.get() < 0)
            GTEST_SKIP() << "/dev/hwrng cannot be opened: " << std::strerror(errno);
        Spawned::Streams streams;
        streams.in = device.get();
        streams.out_path = "/dev/null";
        Spawned program(filter.path, streams);
        EXPECT_EQ(program.wait(60), 2) << "above 128: killed, as it had not ended";
        EXPECT_EQ(program.errors(), read_failed);
    }
}

TEST(Failures, ANonBlockingFileWhosePollNeverWaitsFailsTheRead)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        WaitingFile file(0, WaitingFile::Poll::unanswered);
        if (!file.mounted()) GTEST_SKIP() << file.why();
        ASSERT_EQ(fcntl(file.input(), F_SETFL, O_NONBLOCK), 0);
        file.give(filter.parts[0].in);
        Spawned::Streams streams;
        streams.in = file.input();
        Spawned program(filter.path, streams);
        EXPECT_EQ(program.wait(60), 2) << "above 128: killed, as it had not ended";
        EXPECT_EQ(program.errors(), read_failed);
        EXPECT_TRUE(same(program.rest_of_output(), filter.parts[0].out));
    }
}

// A read that fails ends the program there: what came before it is scanned and its output
// written, nothing after it is read, and the message follows at once. Interrupted reads are made
// again, before and after the failure, which they do not hide. Here the first read gives the
// first line alone, as a pipe gives what has come.
TEST(Failures, AReadThatFailsEndsTheProgramThere)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    for (const Filter& filter : filters) {
        const std::string first = std::to_string(filter.input.size());
        const TempDir dir;
        const std::string in_path = dir.path() / "in";
        write_fixture(in_path, [&](std::ostream& in) {
            in << filter.input << "more 34 /* x */\n" << filter.input;
        });
        for (const std::string& reads :
             {first + ",EIO", first + ",EIO,EINTR", "EINTR," + first + ",EINTR,EINTR,EIO,EINTR"}) {
            SCOPED_TRACE(filter.path + ", reads " + reads);
            RunOptions options;
            options.stdin_path = in_path;
            options.env = with_faults("read=" + reads);
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.exit_code, 2) << r.err;
            EXPECT_EQ(r.err, read_failed);
            EXPECT_TRUE(same(r.out, filter.kept));
        }
        for (const std::string reads : {"-,EIO", "EINTR,-,EINTR,EIO"}) {
            SCOPED_TRACE(filter.path + ", from a terminal, reads " + reads);
            Terminal terminal(filter.path, Terminal::Output::pipe, {},
                              with_faults("read=" + reads));
            terminal.type(filter.input);
            EXPECT_EQ(terminal.wait(), 2);
            EXPECT_EQ(terminal.errors(), read_failed);
            EXPECT_TRUE(same(terminal.output(), filter.kept));
        }
        {
            // A partial line, passed on with the end-of-file key, is scanned before the failure
            // of the read after it ends the program, with no read after that.
            SCOPED_TRACE(filter.path + ", from a terminal, a partial line, reads -,EIO");
            Terminal terminal(filter.path, Terminal::Output::pipe, {}, with_faults("read=-,EIO"));
            terminal.type(partial);
            terminal.type_end_of_file();
            EXPECT_EQ(terminal.wait(), 2);
            EXPECT_EQ(terminal.errors(), read_failed);
            EXPECT_TRUE(same(terminal.output(), filter.partial_kept));
        }
    }
}

// The first write that fails ends the program at once, whatever the buffering of standard
// output and whatever the destination: status 2 and the reason of that failure, nothing more
// written, and an endless input read no further. Each program, destination, setting of stdbuf
// and input is a test of its own.
enum class Sink { full_device, terminal, dead_terminal, closed_pipe };
struct Destination {
    const char* name;
    Sink sink;
    std::string reason;
};
const std::vector<Destination> destinations = {
    {"DevFull", Sink::full_device, "No space left on device"},
    {"ATerminalThatHangsUpAfterTheFirstLine", Sink::terminal, "Input/output error"},
    {"ATerminalHungUpBeforeTheStart", Sink::dead_terminal, "Input/output error"},
    {"APipeWithoutAReaderWithSigpipeIgnored", Sink::closed_pipe, "Broken pipe"},
};
// As the program writes by itself, or under stdbuf's settings, which change nothing.
const std::vector<std::pair<const char*, const char*>> bufferings = {
    {"", "AsItIs"}, {"-oL", "UnderStdbufByLines"}, {"-o0", "UnderStdbufUnbuffered"}};
// One line, or lines without end: as the first of a filter's, and as the second, whose newline
// is written too.
enum class Lines { one, endless, endless_plain };
const std::vector<std::pair<Lines, const char*>> line_kinds = {
    {Lines::one, "OneLine"}, {Lines::endless, "EndlessLines"},
    {Lines::endless_plain, "EndlessPlainLines"}};

using FailedWrite = std::tuple<size_t, size_t, size_t, size_t>;  // indices into the tables
class TheFirstFailedWrite : public testing::TestWithParam<FailedWrite> {};

TEST_P(TheFirstFailedWrite, EndsTheProgram)
{
    const auto& [f, dest, buffer, kind] = GetParam();
    const Filter& filter = filters[f];
    const Destination& d = destinations[dest];
    const std::string buffering = bufferings[buffer].first;
    const Lines lines = line_kinds[kind].first;
    const bool endless = lines != Lines::one;
    const std::string& line = lines == Lines::one       ? filter.input
                              : lines == Lines::endless ? filter.endless
                                                        : filter.plain;
    const Start start = under_stdbuf(filter.path, buffering);
    ChildOptions child;
    child.args = start.args;
    Spawned::Streams streams;
    switch (d.sink) {
    case Sink::full_device:
        streams.out_path = "/dev/full";
        break;
    case Sink::terminal:
    case Sink::dead_terminal:
        streams.out = Spawned::terminal;
        streams.output_gone = d.sink == Sink::dead_terminal;
        break;
    case Sink::closed_pipe:
        streams.output_gone = true;
        child.ignore_sigpipe = true;
        break;
    }
    std::optional<Feed> feed;
    if (endless) {
        feed.emplace(line);
        streams.in = feed->read_end();
    } else {
        streams.input_open = true;
    }
    Spawned program(start.path, streams, child);
    if (endless) feed->close_read_end();

    // A live terminal takes the output of a first block of input, more than 8 KiB, then hangs
    // up; a line after it is the one that fails.
    uint64_t before = 0;  // what the program had taken when it hung up
    if (d.sink == Sink::terminal) {
        std::string block;
        while (block.size() <= read_size) block += filter.input;
        if (!endless) write_all(program.input(), block);
        const std::string want = endless ? line.substr(0, 3) : filter.kept;
        EXPECT_NE(read_until(program.output(), want).find(want), std::string::npos)
            << "no output before the hang-up";
        if (endless) before = feed->written();
        program.close_output();
    }
    if (!endless) {
        // The hang-up may have ended the program already.
        write_unless_closed(program.input(), filter.input);
        program.close_input();
    }

    const int code = program.wait(20);
    const std::string errors = program.errors();
    EXPECT_EQ(code, 2) << errors;
    EXPECT_EQ(errors, "write error: " + d.reason + "\n");
    if (endless) {
        feed->close_read_end();
        // The pipe's buffer, one read and one output block: a few dozen KiB.
        EXPECT_LE(feed->finish() - before, uint64_t{256} << 10);
    }
}

std::string failed_write_name(const testing::TestParamInfo<FailedWrite>& info)
{
    const auto& [f, dest, buffer, kind] = info.param;
    return program_name(filters[f].path) + "Into" + destinations[dest].name +
           bufferings[buffer].second + line_kinds[kind].second;
}

INSTANTIATE_TEST_SUITE_P(Failures, TheFirstFailedWrite,
                         testing::Combine(testing::Range<size_t>(0, filters.size()),
                                          testing::Range<size_t>(0, destinations.size()),
                                          testing::Range<size_t>(0, bufferings.size()),
                                          testing::Range<size_t>(0, line_kinds.size())),
                         failed_write_name);

// A run into a file whose close fails, or succeeds, with the faults asked for; what it writes
// on standard error, and whether all of the output or nothing is written.
struct CloseRun {
    const char* what;
    std::string faults, err;
    bool written;
};

void expect_closes(const std::vector<CloseRun>& runs)
{
    for (const Filter& filter : filters) {
        const std::string output = run_program(filter.path, filter.input).out;
        for (const CloseRun& run : runs) {
            SCOPED_TRACE(filter.path + ": " + run.what);
            const TempDir dir;
            RunOptions options;
            options.input = filter.input;
            options.stdout_path = dir.path() / "out";
            options.env = with_faults(run.faults);
            const RunResult r = run_program(filter.path, options);
            EXPECT_EQ(r.exit_code, run.err.empty() ? 0 : 2) << r.err;
            EXPECT_EQ(r.err, run.err);
            EXPECT_TRUE(same(read_file(options.stdout_path), run.written ? output : ""));
        }
    }
}

// Some file systems report a failed write only when the file is closed. The control: the same
// run, with the same library preloaded, whose close succeeds.
TEST(Failures, ACloseOfStandardOutputThatFails)
{
    expect_closes({
        {"the close fails", "close", "write error: Disk quota exceeded\n", true},
        {"the close succeeds", "", "", true},
    });
}

// The close after a failed write or read: a failed write ends the program, and no close is made,
// nor reported; a failed read ends it through exit, which closes the output too.
TEST(Failures, ACloseAfterAFailedWriteOrRead)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    expect_closes({
        {"a write fails, and the close would", "write=EIO close",
         "write error: Input/output error\n", false},
        {"a read fails, then the close", "read=EIO close",
         read_failed + "write error: Disk quota exceeded\n", false},
    });
}

// A standard output closed from the start (`>&-`) fails only once something is written to it.
TEST(Failures, AStandardOutputClosedFromTheStart)
{
    struct Run {
        std::string path, input;
        int exit_code;
        std::string err;
    };
    for (const Run& run : std::vector<Run>{
             {UNCOMMENT, "", 0, ""},
             {UNCOMMENT, "/* nothing but a comment */", 0, ""},
             {UNCOMMENT, "x", 2, "write error: Bad file descriptor\n"},
             {TALLY, "", 2, "write error: Bad file descriptor\n"},  // the summary
         }) {
        SCOPED_TRACE(run.path + " < " + testing::PrintToString(run.input));
        RunOptions options;
        options.input = run.input;
        options.close_stdout = true;
        const RunResult r = run_program(run.path, options);
        EXPECT_EQ(r.exit_code, run.exit_code) << r.err;
        EXPECT_EQ(r.err, run.err);
    }
}

// Sends SIGALRM to a program asleep in a call, which the library of faults lets interrupt it,
// and waits until the program has it.
void interrupt(const Driven& program)
{
    kill(program.pid(), SIGALRM);
    ASSERT_TRUE(wait_until_delivered(program.pid(), SIGALRM));
}

// A handler installed without SA_RESTART, as a preloaded library may install one, makes a read,
// or the poll that waits for a non-blocking input, that a signal interrupts fail with EINTR. The
// call is made again: from a pipe and from a non-blocking one, before anything has come and after
// some input has, and from a terminal. tally's read for an unfinished word of 20,000 letters has
// already taken part of it when the signal comes, and keeps it.
TEST(Failures, AReadThatASignalInterruptsIsMadeAgain)
{
    const std::vector<std::string> env = with_faults("interrupt");
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const std::string some = filter.path == TALLY ? std::string(20000, 'w') : filter.input;
        for (const auto& [input, from] :
             {std::pair{Coprocess::Input::pipe, "from a pipe"},
              std::pair{Coprocess::Input::nonblocking_pipe, "from a non-blocking pipe"}}) {
            for (const std::string& before : {some, std::string()}) {
                SCOPED_TRACE(std::string(from) + (before.empty() ? "" : ", after some input"));
                const std::string after = "\n" + filter.input;
                ChildOptions child;
                child.env = env;
                Coprocess coprocess(filter.path, input, Coprocess::Output::pipe, child);
                coprocess.send(before);
                ASSERT_TRUE(coprocess.wait_until_reading());
                interrupt(coprocess);
                ASSERT_TRUE(coprocess.wait_until_reading());
                coprocess.send(after);
                coprocess.close_input();
                EXPECT_EQ(coprocess.wait(), 0) << coprocess.errors();
                EXPECT_TRUE(
                    same(coprocess.output(), run_program(filter.path, before + after).out));
            }
        }
        {
            SCOPED_TRACE("from a terminal");
            Terminal terminal(filter.path, Terminal::Output::pipe, {}, env);
            terminal.type(filter.input);
            ASSERT_TRUE(terminal.wait_until_reading());
            interrupt(terminal);
            ASSERT_TRUE(terminal.wait_until_reading());
            terminal.type(filter.input);
            terminal.type_end_of_file();
            EXPECT_EQ(terminal.wait(), 0) << terminal.errors();
            EXPECT_TRUE(same(terminal.output(),
                             run_program(filter.path, filter.input + filter.input).out));
        }
    }
}

// The wait for room in a full non-blocking pipe, which a signal interrupts, is made again, and
// the whole output comes once there is room.
TEST(Failures, AWaitForRoomThatASignalInterruptsIsMadeAgain)
{
    ChildOptions child;
    child.env = with_faults("interrupt");
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path + " into a full non-blocking pipe");
        Coprocess coprocess(filter.path, Coprocess::Input::pipe, Coprocess::Output::full_pipe,
                            child);
        coprocess.send(filter.input);
        coprocess.close_input();
        // The input is read to its end: the only wait left is the poll for room.
        ASSERT_TRUE(coprocess.wait_until_polling());
        interrupt(coprocess);
        ASSERT_TRUE(coprocess.wait_until_polling());
        EXPECT_TRUE(coprocess.running()) << coprocess.errors();
        const std::string all =
            std::string(coprocess.backlog(), '#') + run_program(filter.path, filter.input).out;
        EXPECT_TRUE(same(coprocess.read_until(all), all));
        EXPECT_EQ(coprocess.wait(), 0) << coprocess.errors();
        EXPECT_EQ(coprocess.errors(), "");
    }
}

// From a limit at which the loader cannot even map the C library up to a stretch of limits that
// are enough: each run starts and works, or ends at flex's first allocation with its message, or
// is refused by the dynamic loader. None may die by a signal. Where that stretch begins depends
// on the libraries linked: clang, unlike Debian's g++, links libstdc++ even when it is unused.
TEST(Failures, AnAddressSpaceTooSmallToStart)
{
    SKIP_IF_SANITIZED(limits_address_space);
    const rlim_t low = rlim_t{1} << 20, ceiling = rlim_t{16} << 20, step = 4096;
    const int enough = 256;  // limits in a row that work: 1 MiB of them
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        const RunResult plain = run_program(filter.path, filter.input);
        int refused = 0, out_of_memory = 0, worked = 0, in_a_row = 0;
        for (rlim_t limit = low; limit <= ceiling && in_a_row < enough; limit += step) {
            SCOPED_TRACE("RLIMIT_AS of " + std::to_string(limit / 1024) + " KiB");
            RunOptions options;
            options.input = filter.input;
            options.address_space = limit;
            const RunResult r = run_program(filter.path, options);
            in_a_row = r.exit_code == 0 ? in_a_row + 1 : 0;
            if (r.exit_code == 127) {
                ++refused;
            } else if (r.exit_code == 2) {
                ++out_of_memory;
                EXPECT_TRUE(same(r.out, ""));
                EXPECT_TRUE(r.err == "out of dynamic memory in yyensure_buffer_stack()\n" ||
                            r.err == "out of dynamic memory in yy_create_buffer()\n")
                    << r.err;
            } else {
                ++worked;
                EXPECT_EQ(r.exit_code, 0) << r.err;
                EXPECT_TRUE(same(r.out, plain.out));
                EXPECT_EQ(r.err, "");
            }
            if (limit == low) {
                EXPECT_EQ(r.exit_code, 127) << "the sweep starts too high";
            }
        }
        EXPECT_EQ(in_a_row, enough) << "no stretch of limits that are enough below the ceiling";
        EXPECT_GT(out_of_memory, 0) << "no limit reached flex's first allocation";
        std::cout << filter.path << ": " << refused << " refused by the loader, " << out_of_memory
                  << " out of memory, " << worked << " worked\n";
    }
}

// On an endless input the first failed write ends the program, as it ends cat: it does not
// read on to an end that never comes.
TEST(Failures, AnEndlessInputStopsAtTheFirstFailedWrite)
{
    struct Output {
        const char* what;
        bool full_device;     // /dev/full, or a pipe whose reader leaves after a few bytes
        bool ignore_sigpipe;
        int exit_code;
        std::string err;
    };
    const std::vector<Output> outputs = {
        {"the reader leaves", false, false, 128 + SIGPIPE, ""},
        {"the reader leaves, SIGPIPE ignored", false, true, 2, "write error: Broken pipe\n"},
        {"the device is full", true, false, 2, "write error: No space left on device\n"},
    };
    for (const Filter& filter : filters) {
        for (const Output& output : outputs) {
            SCOPED_TRACE(filter.path + ": " + output.what);
            Feed input(filter.endless);
            Spawned::Streams streams;
            streams.in = input.read_end();
            if (output.full_device) streams.out_path = "/dev/full";
            ChildOptions child;
            child.ignore_sigpipe = output.ignore_sigpipe;
            Spawned program(filter.path, streams, child);
            input.close_read_end();

            uint64_t before = 0;  // what the program had taken when its output went away
            if (!output.full_device) {
                char some[16];
                EXPECT_GT(read(program.output(), some, sizeof some), 0);
                program.close_output();
                before = input.written();
            }
            EXPECT_EQ(program.wait(20), output.exit_code);
            EXPECT_EQ(program.errors(), output.err);
            // The pipe's buffer, one read and one output block: a few dozen KiB.
            EXPECT_LE(input.finish() - before, uint64_t{256} << 10);
        }
    }
}

}  // namespace
