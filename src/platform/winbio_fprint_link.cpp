#include "platform/winbio_fprint_link.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

std::shared_ptr<HostLink> HostLink::start(const std::filesystem::path& executable) {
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
    const std::string path = executable.string();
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
    auto link = std::shared_ptr<HostLink>(new HostLink(pid, ends[0]));
    std::thread([link] { link->read_until_gone(); }).detach();
    std::thread([link] { link->write_until_gone(); }).detach();
    return link;
}

std::shared_ptr<HostCall> HostLink::send(Message message,
                                         std::function<void(const Message&)> observe,
                                         std::function<void()> on_gone) {
    auto call = std::make_shared<HostCall>();
    call->observe = std::move(observe);
    call->on_gone = std::move(on_gone);
    {
        std::lock_guard lock(mutex_);
        if (!gone_ && !ending_) {
            message.request = next_request_++;
            calls_[message.request] = call;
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

void HostLink::tell(Message message) {
    (void)queue(readerhost::encode_frame(message));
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

// Writes each queued frame without blocking, waiting for the socket to take more at most
// kHostWriteBound per frame; a host that takes less is ended.
void HostLink::write_until_gone() {
    for (;;) {
        readerhost::Bytes frame;
        {
            std::unique_lock lock(mutex_);
            to_write_.wait(lock,
                           [&] { return gone_ || ending_ || (!writing_ && !outgoing_.empty()); });
            if (gone_ || ending_)
                return;
            frame = std::move(outgoing_.front());
            outgoing_.pop_front();
            writing_ = true;
        }
        const auto deadline = std::chrono::steady_clock::now() + kHostWriteBound;
        std::size_t sent = 0;
        for (;;) {
            sent = send_now(frame, sent);
            if (sent == frame.size())
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd wait{.fd = fd_, .events = POLLOUT, .revents = 0};
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && left.count() > 0 &&
                ::poll(&wait, 1, static_cast<int>(left.count()) + 1) >= 0)
                continue;
            // The host does not take it (it is ending, or it takes nothing within the bound).
            kill();
            return;
        }
        std::lock_guard lock(mutex_);
        writing_ = false;
    }
}

void HostLink::kill() {
    std::lock_guard lock(mutex_);
    if (!gone_) {
        ending_ = true;
        ::kill(pid_, SIGKILL);
    }
    to_write_.notify_all();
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
                    call = found->second;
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
            call = found->second;
            if (final_kind(m.kind))
                calls_.erase(found);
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
    std::map<std::uint32_t, std::shared_ptr<HostCall>> left;
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        left = std::move(calls_);
        outgoing_.clear();
    }
    for (auto& [request, call] : left)
        mark_gone(*call);
    // The descriptor stays open (closed with the link) so that no writer ever reaches
    // another file that took its number.
    ::shutdown(fd_, SHUT_RDWR);
}

std::size_t HostLink::calls_waiting() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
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
