// How both programs read the inputs that are neither an ordinary file nor a blocking pipe: a
// file whose reads wait, sockets of records, a terminal's partial line and its raw mode, and
// the output and the message of a failed read in one stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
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

// Runs `path` on `file` and gives it the parts one at a time, each once the program waits, as
// `waits` tells: by the next wait, the part's output has been written. Then the file ends, and so
// does the program, with status 0 and the whole output. With `at_no_cost`, the first wait is
// checked to cost no CPU.
void expect_each_part_before_the_next_wait(const std::string& path, WaitingFile& file,
                                           const std::vector<Case>& parts,
                                           const std::function<bool()>& waits,
                                           bool at_no_cost = false)
{
    Spawned::Streams streams;
    streams.in = file.input();
    Spawned program(path, streams);
    std::string given, written;
    for (const Case& part : parts) {
        SCOPED_TRACE("then " + testing::PrintToString(part.in.substr(0, 16)));
        ASSERT_TRUE(waits()) << "no wait";
        if (at_no_cost && given.empty()) {
            EXPECT_TRUE(waits_at_no_cost(program.pid()));
        }
        file.give(part.in);
        given += part.in;
        ASSERT_TRUE(waits()) << "no wait after it";
        const std::string drained = drain(program.output());
        EXPECT_TRUE(same(drained, part.out));
        written += drained;
    }
    file.end();
    EXPECT_EQ(program.wait(20), 0);
    EXPECT_TRUE(same(written + program.rest_of_output(), run_program(path, given).out));
    EXPECT_EQ(program.errors(), "");
}

// A file whose reads wait until bytes come, as on FUSE, is read as what it gives comes: after a
// read that gave fewer bytes than it asked for, the output is written before the next read,
// which may wait. So it is after a read that gave all it asked for, where the reads have come to
// the size that the file gives: a line of a whole read, 8192 bytes, after a short part, where
// the size is 0, as procfs, tracefs and many FUSE files give; and as the first read, where the
// size is just that, from the start or from an offset of 100 bytes into 8292.
// Each program and row is a test.
struct WaitingFileRow {
    const char* name;
    uint64_t size;
    off_t offset;
    bool whole_read_first;  // the parts: a whole read alone,
    bool short_part_first;  // or a short part, then a whole read; or the filter's parts
};
const std::vector<WaitingFileRow> waiting_file_rows = {
    {"OfNoSizeReachedInParts", uint64_t{1} << 40, 0, false, false},
    {"OfSize0WithAWholeReadAfterAPart", 0, 0, false, true},
    {"OfTheSizeOfOneRead", read_size, 0, true, false},
    {"OfOneReadFromAnOffset", read_size + 100, 100, true, false},
};

class AFileWhoseReadsWait : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(AFileWhoseReadsWait, HasTheOutputOfEachPartWrittenFirst)
{
    {
        const WaitingFile probe;
        if (!probe.mounted()) GTEST_SKIP() << probe.why();
    }
    const Filter& filter = filters[std::get<0>(GetParam())];
    const WaitingFileRow& row = waiting_file_rows[std::get<1>(GetParam())];
    std::string lines;  // one read's worth, of lines that each program writes as they are
    while (lines.size() < read_size) lines += "a\n";
    const Case whole_read = {lines, lines};
    const std::vector<Case> parts = row.whole_read_first   ? std::vector<Case>{whole_read}
                                    : row.short_part_first ? std::vector<Case>{filter.parts[0],
                                                                               whole_read}
                                                           : filter.parts;
    WaitingFile file(row.size);
    ASSERT_TRUE(file.mounted()) << file.why();
    ASSERT_EQ(lseek(file.input(), row.offset, SEEK_SET), row.offset);
    expect_each_part_before_the_next_wait(filter.path, file, parts,
                                          [&] { return file.wait_until_read(); });
}

std::string waiting_file_name(const testing::TestParamInfo<std::tuple<size_t, size_t>>& info)
{
    return program_name(filters[std::get<0>(info.param)].path) +
           waiting_file_rows[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, AFileWhoseReadsWait,
                         testing::Combine(testing::Range<size_t>(0, filters.size()),
                                          testing::Range<size_t>(0, waiting_file_rows.size())),
                         waiting_file_name);

// A line of exactly the 8192 bytes that a read asks for, through a pipe that stays open: the
// read gives all it asked for, and the next would wait, so the line's output is written first.
TEST(Inputs, ALineOfAWholeReadComesWhileTheNextReadWaits)
{
    const std::string line = std::string(read_size - 1, 'a') + "\n";  // written as it is by both
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        Spawned::Streams streams;
        streams.input = line;  // all of it there for the first read
        streams.input_open = true;
        Spawned program(filter.path, streams);
        ASSERT_TRUE(wait_until_reading(program.pid(), program.input()));
        EXPECT_TRUE(same(read_until(program.output(), line), line)) << "the line's output is held";
        program.close_input();
        EXPECT_EQ(program.wait(20), 0);
        EXPECT_TRUE(same(line + program.rest_of_output(), run_program(filter.path, line).out));
        EXPECT_EQ(program.errors(), "");
    }
}

// Where poll finds a non-blocking input ready and the read still finds it empty, as when another
// reader has taken the bytes first, the program writes out the output before it waits.
TEST(Inputs, AWaitForANonBlockingInputWritesTheOutputFirst)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        Spawned::Streams streams;
        streams.input = filter.input;
        streams.input_open = true;
        streams.nonblocking_input = true;
        streams.err = Spawned::closed;
        ChildOptions child;
        child.env = with_faults("poll=-,1");  // the poll before the second read says "ready"
        Spawned program(filter.path, streams, child);
        ASSERT_TRUE(wait_until_reading(program.pid(), program.input()));
        EXPECT_TRUE(same(read_until(program.output(), filter.kept), filter.kept));
        program.close_input();
        EXPECT_EQ(program.wait(20), 0);
        EXPECT_TRUE(same(filter.kept + program.rest_of_output(),
                         run_program(filter.path, filter.input).out));
    }
}

// Where poll cannot tell whether a read would wait, the output is written before each read: an
// input without a poll method, as /dev/hwrng, whose poll says "ready" at once every time and
// which the kernel refuses to watch, and an input that fstat cannot tell, as on a FUSE file
// system that fails it. Here a pipe that stays open stands for them, its poll made to say
// "ready" every time; the line's output comes while the next read waits, at no cost.
TEST(Inputs, WherePollCannotTellTheOutputIsWrittenBeforeEachRead)
{
    if (!can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    const std::vector<std::pair<const char*, const char*>> inputs = {
        {"an input without a poll method", "epoll poll=1*"},
        {"an input that fstat cannot tell", "fstat poll=1*"},
    };
    for (const Filter& filter : filters) {
        for (const auto& [what, faults] : inputs) {
            SCOPED_TRACE(filter.path + " < " + what);
            ChildOptions child;
            child.env = with_faults(faults);
            Coprocess coprocess(filter.path, Coprocess::Input::pipe, Coprocess::Output::pipe,
                                child);
            coprocess.send(filter.input);
            ASSERT_TRUE(coprocess.wait_until_reading());
            EXPECT_TRUE(same(coprocess.read_until(filter.kept), filter.kept))
                << "the line's output is held";
            EXPECT_TRUE(coprocess.waits_at_no_cost());
            coprocess.close_input();
            EXPECT_EQ(coprocess.wait(), 0) << coprocess.errors();
            EXPECT_TRUE(same(filter.kept + coprocess.output(),
                             run_program(filter.path, filter.input).out));
        }
    }
}

// A non-blocking regular file whose reads give EAGAIN until bytes come, and whose poll waits for
// them, as tracefs's trace_pipe or a FUSE file whose file system answers poll, is waited for as a
// pipe is, at no cost: each part's output comes while the program waits for the next, and the
// end comes with status 0.
TEST(Inputs, ANonBlockingFileWhosePollWaitsIsWaitedFor)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        WaitingFile file(0, WaitingFile::Poll::answered);
        if (!file.mounted()) GTEST_SKIP() << file.why();
        ASSERT_EQ(fcntl(file.input(), F_SETFL, O_NONBLOCK), 0);
        expect_each_part_before_the_next_wait(filter.path, file, filter.parts,
                                              [&] { return file.wait_until_polled(); }, true);
    }
}

// tracefs, where it can be had: the trace_pipe of an instance of the tracer's own, read in
// non-blocking mode, into which the test writes lines through the instance's trace_marker.
class TracePipe {
public:
    TracePipe()
    {
        std::string root = "/sys/kernel/tracing";
        if (access((root + "/instances").c_str(), W_OK) != 0) {
            if (mount("nodev", dir_.path().c_str(), "tracefs", 0, nullptr) != 0) {
                why_ = std::string("tracefs cannot be mounted: ") + std::strerror(errno);
                return;
            }
            mounted_ = true;
            root = dir_.path().string();
        }
        instance_ = root + "/instances/textfilters-test-" + std::to_string(getpid());
        if (mkdir(instance_.c_str(), 0700) != 0) {
            why_ = "no tracing instance can be made: " + std::string(std::strerror(errno));
            instance_.clear();
            return;
        }
        pipe_ = open((instance_ + "/trace_pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        marker_ = open((instance_ + "/trace_marker").c_str(), O_WRONLY | O_CLOEXEC);
        if (pipe_ < 0 || marker_ < 0) why_ = "the instance's files cannot be opened";
    }
    ~TracePipe()
    {
        for (const int fd : {pipe_, marker_})
            if (fd >= 0) close(fd);
        if (!instance_.empty()) rmdir(instance_.c_str());
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    TracePipe(const TracePipe&) = delete;
    TracePipe& operator=(const TracePipe&) = delete;

    const std::string& why() const { return why_; }  // empty where it can be read
    int input() const { return pipe_; }
    void mark(const std::string& text) { write_all(marker_, text); }

private:
    TempDir dir_;
    std::string why_, instance_;
    bool mounted_ = false;
    int pipe_ = -1, marker_ = -1;
};

// A real tracefs trace_pipe, whose reads in non-blocking mode give EAGAIN and whose poll waits:
// each line written through the marker comes out while the program waits, at no cost, for the
// next; the pipe has no end, and the program goes on until it is stopped.
TEST(Inputs, TracefsTracePipeIsWaitedFor)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        TracePipe trace;
        if (!trace.why().empty()) GTEST_SKIP() << trace.why();
        Spawned::Streams streams;
        streams.in = trace.input();
        streams.err = Spawned::closed;
        Spawned program(filter.path, streams);
        ASSERT_TRUE(wait_until_reading(program.pid()));
        for (const std::string mark : {"firstmark", "secondmark"}) {
            SCOPED_TRACE(mark);
            trace.mark(mark + "\n");
            const std::string got = read_until(program.output(), mark + "\n");
            EXPECT_NE(got.find(mark + "\n"), std::string::npos) << got;
            ASSERT_TRUE(wait_until_reading(program.pid()));
            EXPECT_TRUE(waits_at_no_cost(program.pid()));
        }
        kill(program.pid(), SIGKILL);
        EXPECT_EQ(program.wait(), 128 + SIGKILL) << "ended before it was stopped";
    }
}

// A non-blocking terminal in non-canonical mode with MIN 0 and TIME above 0 ends the input as a
// blocking read of it does: once TIME tenths of a second pass with no byte. The mode is read at
// each wait: here the program first waits in the usual mode, for as long as it takes and at no
// cost, then the mode changes, and after the next byte the wait is for a tenth of a second. A
// wait for a time costs nothing either. The end is an end: status 0, and tally's summary.
TEST(Inputs, ANonBlockingTerminalWithTimedReadsEndsWhenTheTimeRunsOut)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        Terminal terminal(filter.path, Terminal::Output::pipe_nonblocking);
        terminal.type(filter.input);
        ASSERT_TRUE(terminal.wait_until_reading());
        EXPECT_TRUE(terminal.waits_at_no_cost());
        terminal.set_timed_reads(255);
        terminal.type(filter.input);
        ASSERT_TRUE(terminal.wait_until_reading());
        EXPECT_TRUE(terminal.waits_at_no_cost());
        terminal.set_timed_reads(1);
        terminal.type(filter.input);
        EXPECT_EQ(terminal.wait(), 0) << "not ended when the time ran out";
        EXPECT_TRUE(same(terminal.output(),
                         run_program(filter.path, filter.input + filter.input + filter.input).out));
        EXPECT_EQ(terminal.errors(), "");
    }
}

// Runs `path` on the descriptor `in`, which stays the caller's, with its output and errors
// into files; a run that has not ended within a minute is killed, and its status tells.
RunResult run_within_a_minute(const std::string& path, int in, const ChildOptions& child = {})
{
    const TempDir dir;
    Spawned::Streams streams;
    streams.in = in;
    streams.out_path = dir.path() / "out";
    streams.err_path = dir.path() / "err";
    Spawned program(path, streams, child);
    RunResult r;
    r.exit_code = program.wait(60);
    r.out = read_file(streams.out_path);
    r.err = read_file(streams.err_path);
    return r;
}

// A datagram or sequenced-packet socket gives a record at each read, and drops what of it does
// not fit. A record longer than a read is passed on whole all the same, up to the 64 KiB that
// a record may have; a longer one, of which bytes would be lost, fails the read, after the
// output of the records before it. An empty datagram ends the input at once, also inside a word
// longer than a read, while the peer is still there; an empty sequenced packet passes nothing
// on, and the peer's close ends the input. A socket whose type cannot be told is received as
// records too, so a datagram longer than a read comes whole. Each program and row is a test.
struct RecordRow {
    const char* name;
    int type;
    std::vector<std::string> records;  // between two lines of the filter's
    bool fails = false;                // the read, after the first line
    bool peer_stays = false;           // open until the program has ended
    const char* faults = nullptr;
};

const std::vector<RecordRow>& record_rows()
{
    static const std::vector<RecordRow> rows = [] {
        std::string long_text;  // 20,000 bytes, with a comment and words and numbers in it
        while (long_text.size() < 20000) long_text += "word /* x */ 7 ";
        long_text += "\n";
        std::string largest = long_text;
        while (largest.size() < 65536) largest += long_text;
        largest.resize(65535);
        largest += "\n";
        const std::string part(5000, 'w');
        return std::vector<RecordRow>{
            {"ALongPacket", SOCK_SEQPACKET, {long_text}},
            {"ALongDatagram", SOCK_DGRAM, {long_text}},
            {"APacketOf64KiB", SOCK_SEQPACKET, {largest}},
            {"ADatagramOf64KiB", SOCK_DGRAM, {largest}},
            {"APacketOf64KiBAndAByte", SOCK_SEQPACKET, {largest + "w"}, true},
            {"ADatagramOf64KiBAndAByte", SOCK_DGRAM, {largest + "w"}, true},
            // errno holds the EINTR of the poll before it, which must not pass for the reason.
            {"ADatagramOf64KiBAndAByteAfterAnInterruptedPoll", SOCK_DGRAM, {largest + "w"}, true,
             false, "poll=-,EINTR"},
            {"AWordOf20000LettersInDatagrams", SOCK_DGRAM, {part, part, part, part}, false, true},
            {"AnEmptyPacketBetweenTwo", SOCK_SEQPACKET, {"abc", "", "def"}},
            {"ALongDatagramOfATypeThatCannotBeTold", SOCK_DGRAM, {long_text.substr(0, 10000)},
             false, false, "getsockopt"},
        };
    }();
    return rows;
}

class Records : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(Records, ArePassedOnWholeOrTheReadFails)
{
    const Filter& filter = filters[std::get<0>(GetParam())];
    const RecordRow& row = record_rows()[std::get<1>(GetParam())];
    if (row.faults && !can_trap()) GTEST_SKIP() << "system calls cannot be trapped here";
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, row.type | SOCK_CLOEXEC, 0, sock), 0);
    Fd peer(sock[0]);
    const Fd records_in(sock[1]);
    const int size = 1 << 20;
    ASSERT_EQ(setsockopt(sock[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    std::vector<std::string> records = row.records;
    if (!row.peer_stays) {
        records.insert(records.begin(), filter.input);
        records.push_back(filter.input);
    }
    for (const std::string& record : records)
        ASSERT_EQ(send(sock[0], record.data(), record.size(), 0),
                  static_cast<ssize_t>(record.size()));
    // A datagram socket has no end of its own: an empty datagram reads as the end.
    if (row.type == SOCK_DGRAM) {
        ASSERT_EQ(send(sock[0], "", 0, 0), 0);
    }
    if (!row.peer_stays) peer.reset();
    ChildOptions child;
    if (row.faults) child.env = with_faults(row.faults);
    const RunResult r = run_within_a_minute(filter.path, records_in.get(), child);
    if (row.fails) {
        EXPECT_TRUE(same(r.out, filter.kept));
        EXPECT_EQ(r.err, read_failed);
        EXPECT_EQ(r.exit_code, 2) << r.err;
    } else {
        std::string sent;
        for (const std::string& record : records) sent += record;
        EXPECT_TRUE(same(r.out, run_program(filter.path, sent).out));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0) << "above 128: killed, as it had not ended";
    }
}

std::string record_row_name(const testing::TestParamInfo<std::tuple<size_t, size_t>>& info)
{
    return program_name(filters[std::get<0>(info.param)].path) +
           record_rows()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Records,
                         testing::Combine(testing::Range<size_t>(0, filters.size()),
                                          testing::Range<size_t>(0, record_rows().size())),
                         record_row_name);

TEST(Inputs, EmptyPacketsWhileThePeerIsThereAreNoEnd)
{
    // Empty packets alone left after a read, while the peer is there, are no end either: the
    // program writes out the output of the line before them and waits, at no cost, and the
    // record that the peer sends then comes too.
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path + ", packets: empty ones while the peer is there");
        int sock[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock), 0);
        Fd peer(sock[0]);
        const Fd packets(sock[1]);
        for (const std::string& record : {filter.input, std::string(), std::string()})
            ASSERT_EQ(send(peer.get(), record.data(), record.size(), 0),
                      static_cast<ssize_t>(record.size()));
        Spawned::Streams streams;
        streams.in = packets.get();
        Spawned program(filter.path, streams);
        ASSERT_TRUE(wait_until_reading(program.pid()));
        EXPECT_TRUE(same(read_until(program.output(), filter.kept), filter.kept));
        EXPECT_TRUE(waits_at_no_cost(program.pid()));
        send(peer.get(), "def", 3, MSG_NOSIGNAL);  // fails where the program has wrongly ended
        peer.reset();
        EXPECT_EQ(program.wait(60), 0);
        EXPECT_TRUE(same(filter.kept + program.rest_of_output(),
                         run_program(filter.path, filter.input + "def").out));
        EXPECT_EQ(program.errors(), "");
    }
}

// A sequenced-packet input ends when its peer shuts down its sending, as a client does that
// sends its request and waits on the same socket for the reply: before the program starts, or
// while it waits, also after an empty packet. The whole output comes back, and status 0.
TEST(Inputs, PacketsEndWhenThePeerShutsDownItsSending)
{
    for (const Filter& filter : filters) {
        for (const bool empty : {false, true}) {
            for (const bool waiting : {false, true}) {
                SCOPED_TRACE(filter.path + (empty ? ", a line and an empty packet" : ", a line") +
                             (waiting ? ", shut down while the program waits" : ""));
                int sock[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock), 0);
                const Fd peer(sock[0]), packets(sock[1]);
                ASSERT_EQ(send(peer.get(), filter.input.data(), filter.input.size(), 0),
                          static_cast<ssize_t>(filter.input.size()));
                if (empty) {
                    ASSERT_EQ(send(peer.get(), "", 0, 0), 0);
                }
                if (!waiting) {
                    ASSERT_EQ(shutdown(peer.get(), SHUT_WR), 0);
                }
                Spawned::Streams streams;
                streams.in = streams.out = packets.get();  // the reply on the same socket
                streams.err = Spawned::closed;
                Spawned program(filter.path, streams);
                if (waiting) {
                    ASSERT_TRUE(wait_until_reading(program.pid()));
                    ASSERT_EQ(shutdown(peer.get(), SHUT_WR), 0);
                }
                EXPECT_EQ(program.wait(60), 0) << "above 128: killed, as it had not ended";
                std::string reply;
                char packet[65536];
                for (ssize_t n; (n = recv(peer.get(), packet, sizeof packet, MSG_DONTWAIT)) > 0;)
                    reply.append(packet, static_cast<size_t>(n));
                EXPECT_TRUE(same(reply, run_program(filter.path, filter.input).out));
            }
        }
    }
}

// With standard error on the same pipe as the output, as with 2>&1, the output of what was read
// comes before the message of the read that failed: after a socket's reset, which poll takes
// for input that is ready, and after a terminal's hang-up that follows a line and a partial one
// passed on with the end-of-file key.
TEST(Inputs, TheOutputComesBeforeTheMessageInOneStream)
{
    for (const Filter& filter : filters) {
        {
            SCOPED_TRACE(filter.path + ", a socket that is reset");
            const Fd input(failing_input(filter.input));
            RunOptions options;
            options.stdin_fd = input.get();
            options.errors_to_output = true;
            const RunResult r = run_program(filter.path, options);
            EXPECT_TRUE(same(r.out, filter.kept + read_failed));
            EXPECT_EQ(r.exit_code, 2);
        }
        {
            SCOPED_TRACE(filter.path + ", a terminal that hangs up");
            Terminal terminal(filter.path, Terminal::Output::pipe_and_errors);
            const Case& partial = filter.parts[1];
            terminal.type(filter.input + partial.in);
            terminal.type_end_of_file();
            ASSERT_TRUE(terminal.wait_until_reading());
            terminal.hang_up();
            EXPECT_EQ(terminal.wait(), 2);
            EXPECT_TRUE(same(terminal.output(), filter.kept + partial.out + read_failed));
        }
    }
}

// Each line's output comes as soon as the line has been read, whatever the buffering: typed
// at a terminal into a pipe, as in `program | less`, with no stdbuf and under `stdbuf -oL`;
// and written one at a time to an input that stays open, as in `tail -f log | program`. What a
// line leaves is written, also text that waits for a newline, as uncomment's "int x; " of
// "int x; // note", but for what may still go on: uncomment's last "/", which may open a
// comment, and tally's last word or number.
TEST(Inputs, EachLineIsWrittenAsItComes)
{
    struct Lines {
        std::string path;
        Typing into_a_pipe;
        std::vector<Case> one_at_a_time;
    };
    const std::vector<Lines> programs = {
        {UNCOMMENT,
         {"int a; /* b */ int c; // d\ne\n", "int a;  int c; e\n", ""},
         {{"a /* x */ b\n", "a  b\n"},
          {"/* open\nclosed */ c\n", " c\n"},
          {"int x; // note", "int x; "},
          {"\nnext /* open", "next "},
          {"\n*/ x = a /", " x = a "},
          {" b\n", "/ b\n"}}},
        {TALLY,
         {"abc -12\nx 3\n", "abc\n-12  -12\nx\n3  3\n", "2  -9"},
         {{"abc 12\n", "abc\n12  12\n"},
          {"-5 x\n", "-5  -5\nx\n"},
          {"partial 7 ", "partial\n7  7\n"},
          {"x 9 more", "x\n9  9\n"},
          {"\n", "more\n"}}},
    };
    for (const Lines& lines : programs) {
        for (const Buffering buffering : {Buffering::blocks, Buffering::lines}) {
            SCOPED_TRACE(lines.path + ", typed into a pipe" +
                         (buffering == Buffering::lines ? " under stdbuf -oL" : ""));
            expect_typed_into_a_pipe(lines.path, buffering, lines.into_a_pipe);
        }
        SCOPED_TRACE(lines.path + ", one line at a time");
        expect_each_line_at_once(lines.path, lines.one_at_a_time);
    }
}

// A partial line passed on with the end-of-file key is scanned at once, as cat writes it at
// once; the key at the start of a line ends the input, after a word of any length too.
TEST(Inputs, ALinePassedOnWithTheEndOfFileKeyIsScannedAtOnce)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        Terminal terminal(filter.path, Terminal::Output::pipe);
        for (const Case& part : filter.parts) {
            SCOPED_TRACE("then " + testing::PrintToString(part.in));
            terminal.type(part.in);
            if (part.in.back() != '\n') terminal.type_end_of_file();
            EXPECT_TRUE(same(terminal.read_until(part.out), part.out));
            ASSERT_TRUE(terminal.wait_until_reading());
            EXPECT_TRUE(same(terminal.drain(), "")) << "more than the part's output";
        }
        terminal.type_end_of_file();
        EXPECT_EQ(terminal.wait(), 0);
        EXPECT_TRUE(same(terminal.output(), filter.rest));
        EXPECT_EQ(terminal.errors(), "");
    }
    // A word longer than a read, typed in parts with the key after each: the key once more, at
    // the start of a line, ends the input at once, as after a short word.
    const std::string word(20000, 'w'), part(4000, 'w');
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path + ", a word of 20,000 letters in parts");
        Terminal terminal(filter.path, Terminal::Output::pipe);
        for (size_t typed = 0; typed < word.size(); typed += part.size()) {
            terminal.type(part);
            terminal.type_end_of_file();
            ASSERT_TRUE(terminal.wait_until_reading());
        }
        terminal.type_end_of_file();
        EXPECT_EQ(terminal.wait(), 0) << "above 128: killed, as it had not ended";
        EXPECT_TRUE(same(terminal.output(), run_program(filter.path, word).out));
        EXPECT_EQ(terminal.errors(), "");
    }
}

// A terminal in raw mode, where a read gives each byte as it is typed, has the bytes scanned
// as they come, with no newline: each part's output comes at once. Back in the usual mode, a
// newline ends the read made in raw mode, which the end-of-file key would not, and then the key
// ends the input.
TEST(Inputs, ARawTerminalsBytesAreScannedAsTheyCome)
{
    for (const Filter& filter : filters) {
        SCOPED_TRACE(filter.path);
        Terminal terminal(filter.path, Terminal::Output::pipe);
        terminal.set_raw(true);
        std::string typed, written;
        for (const Case& part : filter.parts) {
            SCOPED_TRACE("then " + testing::PrintToString(part.in));
            terminal.type(part.in);
            typed += part.in;
            EXPECT_TRUE(same(terminal.read_until(part.out), part.out));
            written += part.out;
            ASSERT_TRUE(terminal.wait_until_reading());
            EXPECT_TRUE(same(terminal.drain(), "")) << "more than the part's output";
        }
        terminal.set_raw(false);
        terminal.type("\n");
        terminal.type_end_of_file();
        EXPECT_EQ(terminal.wait(), 0);
        EXPECT_TRUE(same(written + terminal.output(), run_program(filter.path, typed + "\n").out));
        EXPECT_EQ(terminal.errors(), "");
    }
}

}  // namespace
