#include "platform/winbio/winbio_fprint_link.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/program_files.hpp"

extern char** environ;

namespace bv::platform {
namespace {

using readerhost::Kind;
using readerhost::Message;

bool final_kind(Kind kind) {
    return kind == Kind::units || kind == Kind::matched || kind == Kind::enrolled ||
           kind == Kind::done;
}

// The unit whose line the host runs the request on (a close goes on its session's line too, but
// runs at once and has a bound of its own).
std::uint32_t line_of(const Message& message) {
    const bool on_line = message.kind == Kind::identify || message.kind == Kind::enroll ||
                         message.kind == Kind::remove || message.kind == Kind::forget ||
                         message.kind == Kind::find;
    return on_line ? message.unit : 0;
}

// Ends a host that no link thread reads from (so none reaps it).
void end_unread(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::shared_ptr<HostLink> HostLink::start(const std::filesystem::path& executable,
                                          std::chrono::milliseconds answer_bound,
                                          const RunThread& run_thread) {
    const std::string path = executable.string();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The host's end becomes fd 3 (dup2 clears close-on-exec); nothing else is inherited.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return nullptr;
    }
    // Every way out from here leaves no host behind that nobody reaps, nor a descriptor open.
    std::unique_ptr<HostLink> made;
    try {
        made.reset(new HostLink(pid, ends[0], answer_bound));
    } catch (...) {
        ::close(ends[0]);
        end_unread(pid);
        return nullptr;
    }
    std::shared_ptr<HostLink> link;
    RunThread run;
    try {
        link = std::move(made);
        run = run_thread ? run_thread : [](std::function<void()> body) {
            std::thread(std::move(body)).detach();
        };
        run([link] { link->read_until_gone(); });
    } catch (...) {
        end_unread(pid);
        return nullptr;
    }
    try {
        run([link] { link->serve(); });
    } catch (...) {
        // The reading thread sees the host end and reaps it.
        link->kill();
        return nullptr;
    }
    return link;
}

std::shared_ptr<HostCall> HostLink::send(Message message, Patience patience,
                                         std::function<void(const Message&)> observe,
                                         std::function<void()> on_gone) {
    auto call = std::make_shared<HostCall>();
    call->observe = std::move(observe);
    call->on_gone = std::move(on_gone);
    {
        std::lock_guard lock(mutex_);
        if (!gone_ && !ending_) {
            message.request = next_request_++;
            const auto now = Clock::now();
            calls_[message.request] =
                Pending{call, message.session, line_of(message), patience, now, {}, {}};
            (void)take_turn(line_of(message), now);
        } else {
            message.request = 0;
        }
    }
    // Encoded outside the lock: a full record of prints takes a while to copy.
    if (message.request == 0 || !queue(readerhost::encode_frame(message))) {
        {
            std::lock_guard lock(mutex_);
            calls_.erase(message.request);
        }
        mark_gone(*call);
    }
    return call;
}

void HostLink::cancel(std::uint32_t session) {
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& [request, pending] : calls_) {
            if (pending.patience == Patience::operation && pending.session == session &&
                !pending.cancelled) {
                pending.cancelled = now;
                quiet_since_ = now;
            }
        }
    }
    // Queuing wakes the writing thread, which takes the new bounds.
    (void)queue(readerhost::encode_frame(Message{.kind = Kind::cancel, .session = session}));
}

// Sends as much of `frame` as the socket takes at once, never waiting.
std::size_t HostLink::send_now(const readerhost::Bytes& frame, std::size_t from) {
    while (from < frame.size()) {
        const ssize_t n =
            ::send(fd_, frame.data() + from, frame.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            from += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    return from;
}

bool HostLink::queue(readerhost::Bytes frame) {
    std::unique_lock lock(mutex_);
    if (gone_ || ending_)
        return false;
    if (writing_ || !outgoing_.empty()) {
        outgoing_.push_back(std::move(frame));
        to_write_.notify_all();
        return true;
    }
    // Nothing waits to be written: the caller writes what the socket takes at once (a request
    // then costs no hand-over), and leaves the rest, first in line, to the writing thread.
    writing_ = true;
    lock.unlock();
    const std::size_t sent = send_now(frame, 0);
    lock.lock();
    writing_ = false;
    if (sent < frame.size()) {
        frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent));
        outgoing_.push_front(std::move(frame));
    }
    to_write_.notify_all();
    return true;
}

bool HostLink::take_turn(std::uint32_t unit, Clock::time_point now) {
    if (unit == 0)
        return false;
    for (auto& [request, pending] : calls_) {
        if (pending.unit != unit)
            continue;
        if (pending.turn)
            return false;
        pending.turn = now;
        return pending.cancelled.has_value();
    }
    return false;
}

std::optional<std::chrono::steady_clock::time_point> HostLink::answer_deadline() const {
    bool running = false;
    for (const auto& [request, pending] : calls_)
        running = running || (pending.patience == Patience::operation && !pending.cancelled);
    std::optional<Clock::time_point> earliest;
    for (const auto& [request, pending] : calls_) {
        std::optional<Clock::time_point> by;
        if (pending.cancelled && (pending.unit == 0 || pending.turn))
            by = std::max(*pending.cancelled, pending.turn.value_or(pending.sent)) + answer_bound_;
        else if (pending.patience == Patience::bounded && !running)
            by = std::max(pending.sent, quiet_since_) + answer_bound_;
        if (by && (!earliest || *by < *earliest))
            earliest = by;
    }
    return earliest;
}

void HostLink::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (gone_ || ending_)
            return;
        const auto by = answer_deadline();
        if (by && *by <= Clock::now()) {
            overdue_ = true;
            end_locked();
            return;
        }
        if (!writing_ && !outgoing_.empty()) {
            const readerhost::Bytes frame = std::move(outgoing_.front());
            outgoing_.pop_front();
            writing_ = true;
            lock.unlock();
            const bool written = write_bounded(frame);
            lock.lock();
            writing_ = false;
            if (!written) {
                end_locked();
                return;
            }
            continue;
        }
        if (by)
            to_write_.wait_until(lock, *by);
        else
            to_write_.wait(lock);
    }
}

// Writes the frame without blocking, waiting for the socket to take more at most
// kHostWriteBound; the answers' bounds are kept meanwhile.
bool HostLink::write_bounded(const readerhost::Bytes& frame) {
    const auto deadline = Clock::now() + kHostWriteBound;
    std::size_t sent = 0;
    for (;;) {
        sent = send_now(frame, sent);
        if (sent == frame.size())
            return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;  // the host is ending
        auto until = deadline;
        {
            std::lock_guard lock(mutex_);
            if (gone_ || ending_)
                return false;
            if (const auto by = answer_deadline()) {
                if (*by <= Clock::now()) {
                    overdue_ = true;
                    return false;
                }
                until = std::min(until, *by);
            }
        }
        const auto now = Clock::now();
        if (now >= deadline)
            return false;  // it takes nothing within the bound
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd wait{.fd = fd_, .events = POLLOUT, .revents = 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
}

void HostLink::end_locked() {
    if (!gone_) {
        ending_ = true;
        ::kill(pid_, SIGKILL);
    }
    to_write_.notify_all();
}

void HostLink::kill() {
    std::lock_guard lock(mutex_);
    end_locked();
}

bool HostLink::gone() const {
    std::lock_guard lock(mutex_);
    return gone_ || ending_;
}

HostLink::~HostLink() {
    ::close(fd_);
}

void HostLink::mark_gone(HostCall& call) {
    std::function<void()> on_gone;
    {
        std::lock_guard lock(call.mutex);
        if (call.gone)
            return;
        call.gone = true;
        on_gone = std::move(call.on_gone);
        call.changed.notify_all();
    }
    if (on_gone)
        on_gone();
}

void HostLink::read_until_gone() {
    for (;;) {
        auto message = readerhost::read_frame(fd_);
        if (!message || !*message)
            break;
        const Message& m = **message;
        std::shared_ptr<HostCall> call;
        if (m.kind == Kind::reading) {
            // Kept for the case the host ends while reading the print; nobody waits for it.
            {
                std::lock_guard lock(mutex_);
                auto found = calls_.find(m.request);
                if (found != calls_.end())
                    call = found->second.call;
            }
            if (!call)
                break;
            std::lock_guard lock(call->mutex);
            call->reading = m.index;
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            auto found = calls_.find(m.request);
            if (found == calls_.end())
                break;  // an answer to nothing asked: not a host of ours
            call = found->second.call;
            if (final_kind(m.kind)) {
                const bool ran =
                    found->second.patience == Patience::operation && !found->second.cancelled;
                const std::uint32_t unit = found->second.unit;
                calls_.erase(found);
                // The next request of its unit runs now; a cancelled one has its bound from here.
                if (unit != 0 && take_turn(unit, Clock::now()))
                    to_write_.notify_all();
                if (ran) {
                    // A request nobody waits for may have its bound from now: the writing thread
                    // takes it (woken only then, not for every answer).
                    quiet_since_ = Clock::now();
                    if (std::any_of(calls_.begin(), calls_.end(), [](const auto& entry) {
                            return entry.second.patience == Patience::bounded;
                        }))
                        to_write_.notify_all();
                }
            }
        }
        if (call->observe) {
            call->observe(m);
            continue;
        }
        std::lock_guard lock(call->mutex);
        call->got.push_back(std::move(**message));
        call->changed.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        to_write_.notify_all();
    }
    // A host that is still running (it said something it should not) is ended; one that ended
    // by itself keeps the signal that ended it in its status.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::map<std::uint32_t, Pending> left;
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        left = std::move(calls_);
        outgoing_.clear();
    }
    for (auto& [request, pending] : left)
        mark_gone(*pending.call);
    // The descriptor stays open (closed with the link) so that no writer ever reaches
    // another file that took its number.
    ::shutdown(fd_, SHUT_RDWR);
}

bool HostLink::operation_running() const {
    std::lock_guard lock(mutex_);
    return std::any_of(calls_.begin(), calls_.end(), [](const auto& entry) {
        return entry.second.patience == Patience::operation && !entry.second.cancelled;
    });
}

bool HostLink::ended_overdue() const {
    std::lock_guard lock(mutex_);
    return overdue_;
}

int HostLink::end_signal() const {
    std::lock_guard lock(mutex_);
    return end_signal_;
}

std::optional<std::filesystem::path> reader_host_executable(const std::string& name) {
    const auto executable = running_executable();
    if (!executable || name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    const std::filesystem::path host = program_files_folder(*executable) / name;
    // As trustworthy as the program itself: a real file of the user's or root's that nobody
    // else may change.
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::getuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (st.st_mode & S_IXUSR) == 0)
        return std::nullopt;
    return host;
}

}  // namespace bv::platform
