/*
 * Serves a one-file FUSE file system from a thread of the test process, so that a read of the file
 * blocks until the test supplies bytes or an end. The constructor mounts it, opens the file and
 * detaches the mount, leaving the open descriptor as the way in. The server thread takes requests
 * from the device; a read it cannot satisfy is queued, and a later give() or end() replies from
 * the caller's thread. Both threads share the queue, the bytes and the poll state under one mutex,
 * and a condition variable tells the test when a read or poll is waiting.
 */
#include "waiting_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const uint64_t root = FUSE_ROOT_ID, file = 2;
const char name[] = "input";

fuse_attr attributes(uint64_t node, uint64_t size)
{
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == root ? S_IFDIR | 0755 : S_IFREG | 0444;
    attr.nlink = node == root ? 2 : 1;
    // The reads go to the server as they are made, whatever the size says.
    attr.size = node == root ? 0 : size;
    attr.uid = getuid();
    attr.gid = getgid();
    attr.blksize = 4096;
    return attr;
}

}  // namespace

// Failures are reported through why_, not thrown. fuse_ is assigned only once the device, mount
// and pipe all exist, because the destructor takes a negative fuse_ to mean there is nothing to
// undo; each earlier failure releases what it had acquired.
WaitingFile::WaitingFile(uint64_t size, Poll poll) : size_(size), poll_(poll)
{
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        why_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return;
    }
    // The kernel reads rootmode as octal: 40000 is S_IFDIR.
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" +
                                std::to_string(getuid()) + ",group_id=" + std::to_string(getgid());
    if (mount("textfilters-test", dir_.path().c_str(), "fuse.textfilters-test",
              MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = std::string("nothing can be mounted here: mount: ") + std::strerror(errno);
        close(fuse);
        return;
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        why_ = std::string("pipe2: ") + std::strerror(errno);
        close(fuse);
        umount2(dir_.path().c_str(), MNT_DETACH);
        return;
    }
    fuse_ = fuse;
    // The thread must run before the open below, which blocks until the lookup and open requests
    // it causes are answered.
    server_ = std::thread([this] { serve(); });
    const std::string path = (dir_.path() / name).string();
    input_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input_ < 0) why_ = "the file on the file system cannot be opened: " + path;
    // A lazy unmount takes the directory out of the tree at once, while input_ keeps the file
    // system itself alive.
    umount2(dir_.path().c_str(), MNT_DETACH);
}

WaitingFile::~WaitingFile()
{
    if (fuse_ < 0) return;
    // Closing the file sends a flush and waits for its reply, so the server must still be running
    // here.
    if (input_ >= 0) close(input_);
    // Nothing is ever written to the pipe: closing its write end raises POLLHUP on stop_[0], which
    // ends serve(). The descriptors that the thread polls are closed only after the join.
    close(stop_[1]);
    server_.join();
    close(stop_[0]);
    // Closing the device ends the connection: a read still waiting fails.
    close(fuse_);
}

void WaitingFile::give(const std::string& bytes)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    given_ += bytes;
    answer_reads();
}

// Bytes already given are still delivered first; after them each read gets an empty reply, which
// is end of file.
void WaitingFile::end()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    answer_reads();
}

bool WaitingFile::wait_until_read(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return !reads_.empty(); });
}

// True only while a poll awaits its wakeup, since answer_reads() clears polled_ when it sends one.
bool WaitingFile::wait_until_polled(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return polled_; });
}

// The caller holds mutex_. Reads are answered in order of arrival, each with what is there up to
// its size: with "abcdef" given and two reads of 4 queued, the replies are "abcd" and "ef". A
// third read stays queued until more is given or the input ends.
void WaitingFile::answer_reads()
{
    if (polled_ && ready()) {
        // The kernel asks again, and that poll finds the file ready.
        polled_ = false;
        fuse_out_header header{};
        fuse_notify_poll_wakeup_out wakeup{poll_handle_};
        header.len = sizeof header + sizeof wakeup;
        // A notification has a unique of 0 and carries its code in the error field.
        header.error = FUSE_NOTIFY_POLL;
        iovec parts[2] = {{&header, sizeof header}, {&wakeup, sizeof wakeup}};
        (void)!writev(fuse_, parts, 2);
    }
    while (!reads_.empty() && (!given_.empty() || ended_)) {
        const Read read = reads_.front();
        reads_.pop_front();
        const size_t n = std::min<size_t>(read.size, given_.size());
        reply(read.unique, 0, given_.data(), n);
        given_.erase(0, n);
    }
    changed_.notify_all();
}

void WaitingFile::reply(uint64_t unique, int error, const void* data, size_t size)
{
    fuse_out_header header{};
    header.len = static_cast<uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
    // A request that was interrupted, as when the reader was killed, is gone: ENOENT.
    (void)!writev(fuse_, parts, size ? 2 : 1);
}

// The caller holds mutex_ until the reply is sent, so no wakeup can go out ahead of it. When the
// file is not ready the reply has no events, and the handle is kept for the wakeup.
void WaitingFile::answer_poll(uint64_t unique, const char* argument)
{
    fuse_poll_in in;
    std::memcpy(&in, argument, sizeof in);
    fuse_poll_out out{};
    if (ready()) {
        out.revents = in.events & POLLIN;
    } else if (in.flags & FUSE_POLL_SCHEDULE_NOTIFY) {
        polled_ = true;
        poll_handle_ = in.kh;
        changed_.notify_all();
    }
    reply(unique, 0, &out, sizeof out);
}

void WaitingFile::serve()
{
    std::vector<char> request(size_t{1} << 20);
    for (;;) {
        pollfd fds[2] = {{fuse_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // One read takes one whole request, so the buffer must hold the largest the kernel sends.
        const ssize_t n = read(fuse_, request.data(), request.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
        fuse_in_header header;
        std::memcpy(&header, request.data(), sizeof header);
        answer(header.unique, header.opcode, header.nodeid, request.data() + sizeof header);
    }
}

void WaitingFile::answer(uint64_t unique, uint32_t opcode, uint64_t node, const char* argument)
{
    switch (opcode) {
    case FUSE_INIT: {
        fuse_init_in in;
        std::memcpy(&in, argument, sizeof in.major + sizeof in.minor);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // Both sides speak the lower minor version: a kernel at 40 and headers at 31 settle on 31.
        out.minor = std::min<uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_write = 4096;
        out.max_background = 1;
        out.congestion_threshold = 1;
        out.time_gran = 1;
        return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_LOOKUP: {
        if (node != root || std::strcmp(argument, name) != 0) return reply(unique, ENOENT);
        fuse_entry_out out{};
        out.nodeid = file;
        out.generation = 1;
        out.entry_valid = out.attr_valid = 3600;
        out.attr = attributes(file, size_);
        return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr_valid = 3600;
        out.attr = attributes(node, size_);
        return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN: {
        // Each read(2) of the file is one read of the server, for what it asks.
        fuse_open_out out{};
        out.fh = 1;
        out.open_flags = FOPEN_DIRECT_IO;
        return reply(unique, 0, &out, sizeof out);
    }
    case FUSE_READ: {
        fuse_read_in in;
        std::memcpy(&in, argument, sizeof in);
        const std::lock_guard<std::mutex> lock(mutex_);
        if ((in.flags & O_NONBLOCK) && !ready()) return reply(unique, EAGAIN);
        // Queued even when bytes are at hand, so that it cannot overtake an earlier read. The
        // server thread goes on to other requests while this one waits.
        reads_.push_back({unique, in.size});
        return answer_reads();
    }
    case FUSE_POLL: {
        // After ENOSYS the kernel reports the file as always ready and sends no further polls.
        if (poll_ == Poll::unanswered) return reply(unique, ENOSYS);
        const std::lock_guard<std::mutex> lock(mutex_);
        return answer_poll(unique, argument);
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
        return reply(unique, 0);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return;  // no reply
    default:
        return reply(unique, ENOSYS);
    }
}
