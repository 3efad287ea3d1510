// A regular file whose reads wait until the test gives them bytes, as a file on a network file
// system or a device's file can: the one file of a FUSE file system that the test serves itself.
// Opened in non-blocking mode, a read that would wait fails with EAGAIN instead, as tracefs's
// trace_pipe does; then poll waits for bytes where the file system answers it, or says "ready"
// at once, every time, where it does not, as for a device without a poll method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "run_program.h"

class WaitingFile {
public:
    // Mounts the file system, opens the file and unmounts it at once, so that nothing is left
    // mounted whatever becomes of the test; the open file goes on working. Where nothing can be
    // mounted, mounted() is false and why() says why. The file's size is what fstat gives: by
    // default so large that no read reaches it, or 0, as procfs and tracefs give for theirs.
    enum class Poll { unanswered, answered };
    explicit WaitingFile(uint64_t size = uint64_t{1} << 40, Poll poll = Poll::unanswered);
    ~WaitingFile();  // ends the file system; a read still waiting then fails
    WaitingFile(const WaitingFile&) = delete;
    WaitingFile& operator=(const WaitingFile&) = delete;

    bool mounted() const { return input_ >= 0; }
    const std::string& why() const { return why_; }
    int input() const { return input_; }  // the file, open for reading; it stays the object's

    // Bytes for the reads that wait and those after them: each read gets what it asks for, or
    // all that has been given, whichever is less.
    void give(const std::string& bytes);
    // From now on, a read finds the end of the file once the bytes given are read.
    void end();
    // Waits until a read waits for bytes; false if `timeout` passed first.
    bool wait_until_read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a poll waits for bytes, with Poll::answered; false if `timeout` passed first.
    bool wait_until_polled(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    struct Read {
        uint64_t unique;
        uint32_t size;
    };
    TempDir dir_;
    std::string why_;
    uint64_t size_;
    Poll poll_;
    int fuse_ = -1, input_ = -1;
    int stop_[2] = {-1, -1};
    std::thread server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Read> reads_;  // the reads that wait
    std::string given_;
    bool ended_ = false;
    bool polled_ = false;     // a poll waits for bytes, to be woken under `poll_handle_`
    uint64_t poll_handle_ = 0;

    void serve();
    void answer(uint64_t unique, uint32_t opcode, uint64_t node, const char* argument);
    void reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0);
    void answer_reads();  // with mutex_ held, as the two below
    bool ready() const { return !given_.empty() || ended_; }
    void answer_poll(uint64_t unique, const char* argument);
};
