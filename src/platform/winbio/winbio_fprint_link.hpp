// The link to one reader host process (src/readerhost): it starts the host with one end of a
// socket pair, writes requests as frames, reads the host's frames on a thread of its own and hands
// each to the request it answers, and ends the host when asked or when it says something it
// cannot read. The framework's call table over it is winbio_fprint.cpp.
//
// No caller ever waits on the socket: a caller writes only what the socket takes at once, and
// a thread of the link's own writes the rest and every frame queued behind it. A request larger
// than the socket holds, to a host that is not reading (stopped by a debugger, frozen, dumping
// core), holds no caller and no lock a cancel needs. A host that does not take a frame within
// kHostWriteBound is ended, as one that does not answer a cancel is.
//
// The same thread keeps the answers' bounds, whether or not anybody waits for them: a request
// nobody waits for (a close, a removal) must be answered within the link's answer bound once no
// operation runs ahead of it, and a cancelled operation within that bound of its session's cancel
// or of its turn on its unit, whichever is later (the host runs a unit's requests one after
// another; one waiting behind another session's wait for a finger is not late). A host that
// leaves one unanswered past its bound is ended; the requests it leaves are gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "readerhost/reader_host_protocol.hpp"

namespace bv::platform {

inline constexpr std::chrono::milliseconds kHostWriteBound{2000};

// How long the host may take to answer a request.
enum class Patience {
    // An operation: it may wait for a finger for as long as its caller does. Until its session
    // is cancelled it runs ahead of the requests nobody waits for (the host's unit runs one job
    // after another); once cancelled it has the answer bound from its turn on its unit.
    operation,
    // The caller bounds its own wait (a listing).
    caller,
    // Nobody waits for the answer (a close, a removal): it has the answer bound, counted from
    // its sending or from the last time an operation stopped running, whichever is later.
    bounded,
};

// One request in flight: what the host said about it, or that the host ended first.
struct HostCall {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<readerhost::Message> got;
    bool gone = false;
    // The last print the host said it is about to read for this request (an identification).
    std::optional<std::uint32_t> reading;
    // Called on the link's reading thread for each message, instead of queueing it, when set.
    std::function<void(const readerhost::Message&)> observe;
    std::function<void()> on_gone;
};

// Runs one of a link's two threads, detached. It throws when it cannot, as std::thread does on a
// machine with no thread to give (std::system_error, EAGAIN). Empty: a std::thread.
using RunThread = std::function<void(std::function<void()>)>;

class HostLink : public std::enable_shared_from_this<HostLink> {
  public:
    // Starts the host at `executable` with one end of a fresh socket pair as its fd 3; none when
    // it cannot be started, also when its threads cannot be (the host started meanwhile is ended
    // and reaped). `answer_bound` is the answer bound above.
    static std::shared_ptr<HostLink> start(const std::filesystem::path& executable,
                                           std::chrono::milliseconds answer_bound,
                                           const RunThread& run_thread = {});

    // Queues `message` under a fresh request id and returns at once. The call is gone at once
    // when the host is.
    std::shared_ptr<HostCall> send(readerhost::Message message, Patience patience,
                                   std::function<void(const readerhost::Message&)> observe = {},
                                   std::function<void()> on_gone = {});

    // Queues a session's cancel (it has no answer) and returns at once; the session's operations
    // have the answer bound from now.
    void cancel(std::uint32_t session);

    // Ends the host. Once its end is seen the reading thread has ended it already and reaps it;
    // its process id is not signalled again (it may name another process by then). From here on
    // the host counts as gone, so the next operation starts a fresh one rather than reach this
    // one before its reading thread has seen it end.
    void kill();

    bool gone() const;

    // Whether an operation runs (one sent, not answered, its session not cancelled).
    bool operation_running() const;

    // Whether the link ended the host for a request it left unanswered past its bound.
    bool ended_overdue() const;

    // The signal that ended the host's process, once it ended (and before the calls it leaves
    // are gone); 0 while it runs or when it exited.
    int end_signal() const;

    pid_t pid() const { return pid_; }

    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

  private:
    using Clock = std::chrono::steady_clock;

    // A request sent and not answered yet.
    struct Pending {
        std::shared_ptr<HostCall> call;
        std::uint32_t session;
        // The unit whose line the host runs it on; 0 for a request on none (a listing, a close).
        std::uint32_t unit;
        Patience patience;
        Clock::time_point sent;
        std::optional<Clock::time_point> cancelled;
        // Since when nothing sent before it on its unit is unanswered: the host runs it.
        std::optional<Clock::time_point> turn;
    };

    HostLink(pid_t pid, int fd, std::chrono::milliseconds answer_bound)
        : pid_(pid), fd_(fd), answer_bound_(answer_bound) {}

    static void mark_gone(HostCall& call);
    void read_until_gone();
    // Writes the queued frames and keeps the answers' bounds, until the host is gone.
    void serve();
    // Writes one frame within kHostWriteBound; false when the host must be ended (it takes too
    // little, or an answer is overdue meanwhile).
    bool write_bounded(const readerhost::Bytes& frame);
    // The earliest time a pending request must be answered by, when one must (mutex_ held).
    std::optional<Clock::time_point> answer_deadline() const;
    // Gives the first unanswered request of `unit` its turn; true when that starts a cancelled
    // operation's bound (mutex_ held).
    bool take_turn(std::uint32_t unit, Clock::time_point now);
    // Ends the host (mutex_ held).
    void end_locked();
    // Queues a frame for the writing thread; false when the host is gone or ending.
    bool queue(readerhost::Bytes frame);
    std::size_t send_now(const readerhost::Bytes& frame, std::size_t from);

    const pid_t pid_;
    const int fd_;
    const std::chrono::milliseconds answer_bound_;
    mutable std::mutex mutex_;
    // Woken for a frame to write and for any change of the answers' bounds.
    std::condition_variable to_write_;
    std::deque<readerhost::Bytes> outgoing_;
    bool writing_ = false;  // a thread writes a frame now: the others queue theirs
    bool gone_ = false;
    bool ending_ = false;  // killed, its end not seen yet
    bool overdue_ = false;
    int end_signal_ = 0;
    std::uint32_t next_request_ = 1;
    std::map<std::uint32_t, Pending> calls_;
    // When an operation last stopped running (answered or cancelled).
    Clock::time_point quiet_since_{};
};

// The reader host named `name` among the program's own files, when it is as trustworthy as the
// program itself; none otherwise.
std::optional<std::filesystem::path> reader_host_executable(const std::string& name);

}  // namespace bv::platform
