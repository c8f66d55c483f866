#include "platform/winbio_fprint.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/storage.hpp"
#include "platform/program_files.hpp"
#include "records/biometric_database.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace bv::platform {
namespace {

using readerhost::Kind;
using readerhost::Message;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The link to one reader host process.

// One request in flight: what the host said about it, or that the host ended first.
struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> got;
    bool gone = false;
    // Called on the link's reading thread for each message, instead of queueing it, when set.
    std::function<void(const Message&)> observe;
    std::function<void()> on_gone;
};

bool final_kind(Kind kind) {
    return kind == Kind::units || kind == Kind::matched || kind == Kind::enrolled ||
           kind == Kind::done;
}

class HostLink : public std::enable_shared_from_this<HostLink> {
  public:
    // Starts the host at `executable` with one end of a fresh socket pair as its fd 3; none when
    // it cannot be started.
    static std::shared_ptr<HostLink> start(const std::filesystem::path& executable) {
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
        return link;
    }

    // Sends `message` under a fresh request id. The call is gone at once when the host is.
    std::shared_ptr<Call> send(Message message, std::function<void(const Message&)> observe = {},
                               std::function<void()> on_gone = {}) {
        auto call = std::make_shared<Call>();
        call->observe = std::move(observe);
        call->on_gone = std::move(on_gone);
        std::unique_lock lock(mutex_);
        if (!gone_ && !ending_) {
            message.request = next_request_++;
            calls_[message.request] = call;
            lock.unlock();
            std::lock_guard writing(write_mutex_);
            if (readerhost::write_frame(fd_, message))
                return call;
            // The host does not take it: it is ending, and the reading thread will see so.
            kill();
            return call;
        }
        lock.unlock();
        mark_gone(*call);
        return call;
    }

    // Sends a message that has no answer (a cancel).
    void tell(Message message) {
        std::lock_guard writing(write_mutex_);
        if (!readerhost::write_frame(fd_, message))
            kill();
    }

    // Ends the host. Once its end is seen the reading thread has ended it already and reaps it;
    // its process id is not signalled again (it may name another process by then). From here on
    // the host counts as gone, so the next operation starts a fresh one rather than reach this
    // one before its reading thread has seen it end.
    void kill() {
        std::lock_guard lock(mutex_);
        if (!gone_) {
            ending_ = true;
            ::kill(pid_, SIGKILL);
        }
    }

    bool gone() const {
        std::lock_guard lock(mutex_);
        return gone_ || ending_;
    }

    pid_t pid() const { return pid_; }

  private:
    HostLink(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  public:
    ~HostLink() { ::close(fd_); }
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

  private:
    static void mark_gone(Call& call) {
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

    void read_until_gone() {
        for (;;) {
            auto message = readerhost::read_frame(fd_);
            if (!message || !*message)
                break;
            const Message& m = **message;
            std::shared_ptr<Call> call;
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
        std::map<std::uint32_t, std::shared_ptr<Call>> left;
        {
            std::lock_guard lock(mutex_);
            gone_ = true;
            ::kill(pid_, SIGKILL);
            left = std::move(calls_);
        }
        for (auto& [request, call] : left)
            mark_gone(*call);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The descriptor stays open (closed with the link) so that no writer ever reaches
        // another file that took its number.
        ::shutdown(fd_, SHUT_RDWR);
    }

    const pid_t pid_;
    const int fd_;
    mutable std::mutex mutex_;
    std::mutex write_mutex_;
    bool gone_ = false;
    bool ending_ = false;  // killed, its end not seen yet
    std::uint32_t next_request_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Call>> calls_;
};

// ---------------------------------------------------------------------------------------------
// Sessions and the port.

struct Session {
    Session(WinBioSessionHandle session_handle, WinBioUnitId unit_id, const Uuid& database_id)
        : handle(session_handle), unit(unit_id), database(database_id) {}

    // The session's name in the host too.
    const WinBioSessionHandle handle;
    const WinBioUnitId unit;
    const Uuid database;

    std::mutex mutex;
    std::condition_variable changed;
    // Cancelled for good; the time of the first cancel.
    std::optional<Clock::time_point> cancelled;
    // The host the session's device is open in (its operations go there).
    std::shared_ptr<HostLink> host;
    // The call the caller waits on, woken by a cancel.
    std::shared_ptr<Call> waiting;
    // The enrollment, as its caller drives it.
    bool enrolling = false;
    std::uint8_t finger = 0;
    Uuid template_id;
    bool checked = false;  // the duplicate check is done
    bool touched = false;  // it took a touch
    std::optional<Uuid> duplicate_of;
    bool staging = false;
    int stage_captures = 0;
    bool ready = false;  // the last capture completed the enrollment
    bool committed = false;
    // The enrollment as the host runs it.
    int stages_total = 0;
    int stages_done = 0;
    bool finished = false;
    HResult finish_result = kSOk;
    Bytes print;
};

struct Port {
    std::mutex mutex;
    FprintPortParts parts;
    std::map<WinBioSessionHandle, std::shared_ptr<Session>> sessions;
    WinBioSessionHandle next_handle = 1;
    std::set<const void*> arrays;
    std::shared_ptr<HostLink> host;
    // Prints during whose reading a host ended (their SHA-256): never handed to a host again.
    std::set<Sha256> unreadable;
};

// Process-wide, as the framework is; never destroyed, so no host link is torn down while the
// process ends (the hosts end with it: their socket closes).
Port& port() {
    static Port* instance = new Port;
    return *instance;
}

std::shared_ptr<core::Desktop> desktop() {
    std::lock_guard lock(port().mutex);
    return port().parts.desktop;
}

// True on the window's main thread, where nothing may wait for a reader.
bool on_main_thread() {
    std::shared_ptr<core::MainThread> main;
    {
        std::lock_guard lock(port().mutex);
        main = port().parts.main_thread;
    }
    return main && main->is_current();
}

std::shared_ptr<Session> find_session(WinBioSessionHandle handle) {
    std::lock_guard lock(port().mutex);
    auto it = port().sessions.find(handle);
    return it == port().sessions.end() ? nullptr : it->second;
}

std::optional<std::filesystem::path> host_executable() {
    std::string name;
    {
        std::lock_guard lock(port().mutex);
        name = port().parts.host_name;
    }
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

std::shared_ptr<HostLink> start_host() {
    const auto executable = host_executable();
    return executable ? HostLink::start(*executable) : nullptr;
}

// The running host, started afresh when there is none or it ended.
std::shared_ptr<HostLink> current_host() {
    {
        std::lock_guard lock(port().mutex);
        if (port().host && !port().host->gone())
            return port().host;
    }
    auto started = start_host();
    std::lock_guard lock(port().mutex);
    if (port().host && !port().host->gone()) {
        if (started)
            started->kill();
        return port().host;
    }
    port().host = started;
    return port().host;
}

// The host the session's operations go to: the one its device was opened in while that runs,
// else the current one.
std::shared_ptr<HostLink> host_of(Session& session) {
    {
        std::lock_guard lock(session.mutex);
        if (session.host && !session.host->gone())
            return session.host;
    }
    auto host = current_host();
    std::lock_guard lock(session.mutex);
    session.host = host;
    return host;
}

HResult cancelled_or(Session& session, HResult otherwise) {
    std::lock_guard lock(session.mutex);
    return session.cancelled ? kWinBioCanceled : otherwise;
}

// Waits for the call's next message. A host that ended answers kFprintHostEnded (cancelled when
// the session was); one that does not answer a cancel within the bound is ended and answers
// cancelled.
std::expected<Message, HResult> next_message(Session& session, HostLink& host, Call& call) {
    for (;;) {
        std::optional<Clock::time_point> cancelled;
        {
            std::lock_guard lock(session.mutex);
            cancelled = session.cancelled;
        }
        std::unique_lock lock(call.mutex);
        const auto ready = [&] { return !call.got.empty() || call.gone; };
        if (cancelled) {
            if (!call.changed.wait_until(lock, *cancelled + kFprintCancelBound, ready)) {
                lock.unlock();
                host.kill();
                return std::unexpected(kWinBioCanceled);
            }
        } else {
            // Woken by a message, the host's end, or a cancel (which sets the session's time).
            call.changed.wait(lock, [&] {
                if (ready())
                    return true;
                std::lock_guard session_lock(session.mutex);
                return session.cancelled.has_value();
            });
        }
        if (!call.got.empty()) {
            Message m = std::move(call.got.front());
            call.got.pop_front();
            return m;
        }
        if (call.gone) {
            lock.unlock();
            return std::unexpected(cancelled_or(session, kFprintHostEnded));
        }
    }
}

void cancel_session(Session& session) {
    std::shared_ptr<HostLink> host;
    std::shared_ptr<Call> waiting;
    {
        std::lock_guard lock(session.mutex);
        if (!session.cancelled)
            session.cancelled = Clock::now();
        host = session.host;
        waiting = session.waiting;
        session.changed.notify_all();
    }
    if (host)
        host->tell(Message{.kind = Kind::cancel, .session = session.handle});
    if (waiting) {
        std::lock_guard lock(waiting->mutex);
        waiting->changed.notify_all();
    }
}

std::string database_key(const Uuid& database) {
    return "biometric-database:" + database.to_string();
}

std::expected<records::BiometricDatabase, HResult> load_database(const Uuid& database) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return std::unexpected(kFprintStoreRead);
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return std::unexpected(kFprintStoreRead);
    auto loaded = core::load_protected_record(
        *held, *owner->credentials, database_key(database),
        [](std::string_view text) { return records::read_biometric_database_text(text); });
    if (!loaded)
        return std::unexpected(kFprintStoreRead);
    return loaded->value_or(records::BiometricDatabase{});
}

// Reads, changes and saves the database under one hold of the storage lock. `change` may refuse
// with its own result; nothing is saved then.
HResult change_database(const Uuid& database,
                        const std::function<HResult(records::BiometricDatabase&)>& change) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return kFprintStoreRead;
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return kFprintStoreWrite;
    const std::string key = database_key(database);
    auto loaded = core::load_protected_record(
        *held, *owner->credentials, key,
        [](std::string_view text) { return records::read_biometric_database_text(text); });
    if (!loaded)
        return kFprintStoreRead;
    records::BiometricDatabase record = loaded->value_or(records::BiometricDatabase{});
    if (const HResult changed = change(record); changed < 0)
        return changed;
    const std::string text = records::write_biometric_database_text(record);
    if (text.size() > core::kProtectedRecordMax)
        return kFprintFull;
    if (!core::save_protected_text(*held, *owner->credentials, key, text))
        return kFprintStoreWrite;
    return kSOk;
}

// The stage the k-th stage capture waits for: one stage each while they fit in the budget,
// else evenly grouped so the budget's last capture waits for the last stage.
int stage_target(int capture, int total, int budget) {
    if (budget <= 0 || total <= budget)
        return capture;
    return (capture * total + budget - 1) / budget;
}

// The framework numbers fingers right thumb (1) to right little (5), then left thumb (6) to left
// little (10); libfprint numbers the left hand first (left thumb 1 to right little 10).
std::uint8_t libfprint_finger(std::uint8_t position) {
    return static_cast<std::uint8_t>(position <= 5 ? 6 + (position - 1) : 1 + (position - 6));
}

// The answer of an identification.
struct Match {
    HResult result = kSOk;
    // The matched print's place in the list given.
    std::optional<std::size_t> index{};
    // A finger was asked for (false when no print of the list suits the device).
    bool touched = false;
};

// Identifies the finger on the session's device against `prints` (those of them a host never
// ended on). With `skip_when_none`, a list with no print the device can match answers at once
// without a touch.
Match identify_in_host(Session& session, const std::vector<Bytes>& prints, bool skip_when_none) {
    std::vector<std::size_t> places;
    Message request{.kind = Kind::identify, .unit = session.unit, .skip_when_none = skip_when_none};
    std::vector<Sha256> digests;
    {
        std::lock_guard lock(port().mutex);
        for (std::size_t i = 0; i < prints.size(); ++i) {
            if (prints[i].empty() || prints[i].size() > readerhost::kPrintMax)
                continue;
            Sha256 digest = sha256(prints[i]);
            if (port().unreadable.contains(digest))
                continue;
            places.push_back(i);
            digests.push_back(digest);
            request.prints.push_back(prints[i]);
        }
    }
    auto host = host_of(session);
    if (!host)
        return Match{.result = kFprintUnavailable};
    if (cancelled_or(session, kSOk) < 0)
        return Match{.result = kWinBioCanceled};
    request.session = session.handle;
    auto call = host->send(std::move(request));
    {
        std::lock_guard lock(session.mutex);
        session.waiting = call;
    }
    std::optional<std::uint32_t> reading;
    Match answer;
    for (;;) {
        auto message = next_message(session, *host, *call);
        if (!message) {
            if (message.error() == kFprintHostEnded && reading && *reading < digests.size()) {
                std::lock_guard lock(port().mutex);
                port().unreadable.insert(digests[*reading]);
            }
            answer.result = message.error();
            break;
        }
        if (message->kind == Kind::reading) {
            reading = message->index;
            continue;
        }
        if (message->kind != Kind::matched ||
            (message->match && *message->match >= places.size())) {
            host->kill();
            answer.result = cancelled_or(session, kFprintHostEnded);
            break;
        }
        answer.result = message->result;
        answer.touched = message->touched;
        if (message->match)
            answer.index = places[*message->match];
        break;
    }
    std::lock_guard lock(session.mutex);
    session.waiting.reset();
    return answer;
}

// A request with one answer of kind `kind`, waited for.
std::expected<Message, HResult> ask(Session& session, Message request, Kind kind) {
    auto host = host_of(session);
    if (!host)
        return std::unexpected(kFprintUnavailable);
    if (cancelled_or(session, kSOk) < 0)
        return std::unexpected(kWinBioCanceled);
    auto call = host->send(std::move(request));
    {
        std::lock_guard lock(session.mutex);
        session.waiting = call;
    }
    auto message = next_message(session, *host, *call);
    std::lock_guard lock(session.mutex);
    session.waiting.reset();
    if (message && message->kind != kind) {
        host->kill();
        return std::unexpected(session.cancelled ? kWinBioCanceled : kFprintHostEnded);
    }
    return message;
}

// Ends the session's enrollment with `result` (and the print it made), once; wakes its caller.
void finish_enrollment(Session& session, HResult result, Bytes print = {}) {
    std::lock_guard lock(session.mutex);
    if (session.finished)
        return;
    session.finished = true;
    session.finish_result = result;
    session.print = std::move(print);
    session.changed.notify_all();
}

// Starts the enrollment's stages in the host; its messages drive the session's state.
void start_enrollment(const std::shared_ptr<Session>& session, WinBioSessionHandle handle) {
    auto host = host_of(*session);
    if (!host) {
        finish_enrollment(*session, kFprintUnavailable);
        return;
    }
    if (cancelled_or(*session, kSOk) < 0) {
        finish_enrollment(*session, kWinBioCanceled);
        return;
    }
    std::uint8_t finger = 0;
    std::string name;
    {
        std::lock_guard lock(session->mutex);
        finger = libfprint_finger(session->finger);
        name = session->template_id.to_string();
    }
    std::weak_ptr<Session> weak = session;
    std::weak_ptr<HostLink> weak_host = host;
    (void)host->send(
        Message{.kind = Kind::enroll,
                .session = handle,
                .unit = session->unit,
                .finger = finger,
                .name = name},
        [weak, weak_host](const Message& m) {
            auto s = weak.lock();
            if (!s)
                return;
            if (m.kind == Kind::stage) {
                std::lock_guard lock(s->mutex);
                s->stages_total = m.stages_total;
                s->stages_done = m.stages_done;
                s->changed.notify_all();
            } else if (m.kind == Kind::enrolled) {
                finish_enrollment(*s, m.result, m.print);
            } else if (auto h = weak_host.lock()) {
                h->kill();
            }
        },
        [weak] {
            if (auto s = weak.lock())
                finish_enrollment(*s, cancelled_or(*s, kFprintHostEnded));
        });
}

// Takes an enrollment that was not committed off the sensor (a print on a device that stores
// prints), without waiting.
void discard_print(Session& session, WinBioSessionHandle handle) {
    Bytes print;
    std::shared_ptr<HostLink> host;
    {
        std::lock_guard lock(session.mutex);
        if (session.committed || session.print.empty())
            return;
        print = std::exchange(session.print, {});
        host = session.host;
    }
    if (host && !host->gone())
        (void)host->send(
            Message{.kind = Kind::remove, .session = handle, .unit = session.unit, .print = print});
}

// ---------------------------------------------------------------------------------------------
// The calls.

HResult fp_open_session(std::uint32_t factor, std::uint32_t pool_type, std::uint32_t flags,
                        const WinBioUnitId* unit_array, std::size_t unit_count,
                        const WinBioGuid* database_id, WinBioSessionHandle* handle) {
    if (factor != kWinBioTypeFingerprint || pool_type != kWinBioPoolPrivate ||
        flags != kWinBioFlagDefault || unit_array == nullptr || unit_count != 1 ||
        unit_array[0] == 0 || database_id == nullptr || handle == nullptr)
        return kEInvalidArg;
    Port& p = port();
    std::lock_guard lock(p.mutex);
    if (!p.parts.desktop)
        return kFprintUnavailable;
    if (p.next_handle == 0)
        p.next_handle = 1;
    const WinBioSessionHandle opened = p.next_handle++;
    p.sessions[opened] =
        std::make_shared<Session>(opened, unit_array[0], uuid_from_guid(*database_id));
    *handle = opened;
    return kSOk;
}

HResult fp_close_session(WinBioSessionHandle handle) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(port().mutex);
        auto it = port().sessions.find(handle);
        if (it == port().sessions.end())
            return kEHandle;
        session = std::move(it->second);
        port().sessions.erase(it);
    }
    cancel_session(*session);
    discard_print(*session, handle);
    std::shared_ptr<HostLink> host;
    {
        std::lock_guard lock(session->mutex);
        host = std::exchange(session->host, nullptr);
    }
    if (host && !host->gone())
        (void)host->send(Message{.kind = Kind::close, .session = handle});
    return kSOk;
}

HResult fp_enroll_discard(WinBioSessionHandle handle) {
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    bool running = false;
    {
        std::lock_guard lock(session->mutex);
        running = session->staging && !session->finished;
        session->enrolling = false;
        session->ready = false;
    }
    if (running)
        cancel_session(*session);
    discard_print(*session, handle);
    return kSOk;
}

HResult fp_cancel(WinBioSessionHandle handle) {
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    cancel_session(*session);
    return kSOk;
}

// Asks a fresh host for its devices; the host ends afterwards.
std::expected<std::vector<readerhost::Device>, HResult> list_devices() {
    auto host = start_host();
    if (!host)
        return std::unexpected(kFprintUnavailable);
    auto call = host->send(Message{.kind = Kind::list});
    std::unique_lock lock(call->mutex);
    const bool answered = call->changed.wait_for(lock, kFprintListBound,
                                                 [&] { return !call->got.empty() || call->gone; });
    std::optional<Message> answer;
    if (answered && !call->got.empty())
        answer = std::move(call->got.front());
    lock.unlock();
    host->kill();
    if (!answer || answer->kind != Kind::units)
        return std::unexpected(kFprintUnavailable);
    return std::move(answer->devices);
}

HResult fp_enum_biometric_units(std::uint32_t factor, WinBioUnitSchema** array,
                                std::size_t* count) {
    if (array == nullptr || count == nullptr)
        return kEInvalidArg;
    *array = nullptr;
    *count = 0;
    if (factor != kWinBioTypeFingerprint)
        return kEInvalidArg;
    if (!desktop() || on_main_thread())
        return kFprintUnavailable;
    auto devices = list_devices();
    if (!devices)
        return devices.error();
    const std::vector<WinBioUnitSchema> listed = fprint_unit_schemas(*devices);
    if (listed.empty())
        return kSOk;
    auto* records = new WinBioUnitSchema[listed.size()];
    std::copy(listed.begin(), listed.end(), records);
    {
        std::lock_guard lock(port().mutex);
        port().arrays.insert(records);
    }
    *array = records;
    *count = listed.size();
    return kSOk;
}

HResult fp_free(void* address) {
    if (address == nullptr)
        return kEInvalidArg;
    {
        std::lock_guard lock(port().mutex);
        if (port().arrays.erase(address) == 0)
            return kEInvalidArg;
    }
    delete[] static_cast<WinBioUnitSchema*>(address);
    return kSOk;
}

std::vector<Bytes> prints_of(const records::BiometricDatabase& database) {
    std::vector<Bytes> prints;
    for (const auto& t : database.templates)
        prints.push_back(t.print);
    return prints;
}

HResult fp_identify(WinBioSessionHandle handle, WinBioUnitId* unit_id, WinBioIdentity* identity,
                    WinBioSubFactor* sub_factor, std::uint32_t* reject_detail) {
    if (unit_id == nullptr || identity == nullptr || sub_factor == nullptr ||
        reject_detail == nullptr)
        return kEInvalidArg;
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    if (on_main_thread())
        return kFprintUnavailable;
    auto database = load_database(session->database);
    if (!database)
        return database.error();
    const Match match = identify_in_host(*session, prints_of(*database), false);
    if (match.result < 0)
        return match.result;
    if (!match.index)
        return kWinBioNoMatch;
    const auto& found = database->templates[*match.index];
    *unit_id = session->unit;
    *identity = WinBioIdentity{};
    identity->type = kWinBioIdTypeGuid;
    identity->value.template_guid = guid_from_uuid(found.id);
    *sub_factor = found.finger;
    *reject_detail = 0;
    return kSOk;
}

HResult fp_enroll_begin(WinBioSessionHandle handle, WinBioSubFactor sub_factor,
                        WinBioUnitId unit_id) {
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    if (sub_factor < 1 || sub_factor > 10 || unit_id != session->unit)
        return kEInvalidArg;
    std::lock_guard lock(session->mutex);
    if (session->enrolling || session->staging)
        return kEInvalidArg;
    session->enrolling = true;
    session->finger = sub_factor;
    session->template_id = uuid_v4();
    session->checked = false;
    session->touched = false;
    session->duplicate_of.reset();
    session->ready = false;
    session->committed = false;
    return kSOk;
}

// The first capture checks the database for the finger; the next ones follow libfprint's stages.
HResult fp_enroll_capture(WinBioSessionHandle handle, std::uint32_t* reject_detail) {
    if (reject_detail == nullptr)
        return kEInvalidArg;
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    if (on_main_thread())
        return kFprintUnavailable;
    bool checked = false;
    {
        std::lock_guard lock(session->mutex);
        if (!session->enrolling || session->ready)
            return kEFail;
        checked = session->checked;
    }
    *reject_detail = 0;
    if (!checked) {
        auto database = load_database(session->database);
        if (!database)
            return database.error();
        const std::vector<Bytes> prints = prints_of(*database);
        Match match;
        if (!prints.empty()) {
            // A scan the sensor asks to take again is asked for again, as between stages.
            do {
                match = identify_in_host(*session, prints, true);
            } while (match.result == kWinBioBadCapture);
            if (match.result < 0)
                return match.result;
        }
        std::lock_guard lock(session->mutex);
        session->checked = true;
        session->touched = match.touched;
        if (match.index) {
            session->duplicate_of = database->templates[*match.index].id;
            session->ready = true;
            return kSOk;
        }
        if (match.touched)
            return kWinBioMoreData;
    }
    bool start = false;
    {
        std::lock_guard lock(session->mutex);
        start = !std::exchange(session->staging, true);
    }
    if (start)
        start_enrollment(session, handle);
    std::unique_lock lock(session->mutex);
    const int capture = ++session->stage_captures;
    const int budget = kFprintCaptureBudget - (session->touched ? 1 : 0);
    // One capture per stage (or group of stages), even when the sensor ran ahead of the caller.
    const auto stage_reached = [&] {
        const int total = session->stages_total;
        const int target = stage_target(capture, total, budget);
        return total > 0 && target < total && session->stages_done >= target;
    };
    for (;;) {
        const auto ended = [&] { return session->finished || stage_reached(); };
        if (session->cancelled) {
            if (!session->changed.wait_until(lock, *session->cancelled + kFprintCancelBound,
                                             ended)) {
                // The host did not answer the cancel: end it (its end finishes the enrollment).
                auto host = session->host;
                lock.unlock();
                if (host)
                    host->kill();
                lock.lock();
                session->changed.wait(lock, [&] { return session->finished; });
            }
        } else {
            session->changed.wait(lock, [&] { return ended() || session->cancelled.has_value(); });
            if (!ended())
                continue;
        }
        break;
    }
    if (stage_reached())
        return kWinBioMoreData;
    if (session->finish_result < 0)
        return session->finish_result;
    session->ready = true;
    return kSOk;
}

HResult fp_enroll_commit(WinBioSessionHandle handle, WinBioIdentity* identity,
                         WinBioBool* is_new_template) {
    if (identity == nullptr || is_new_template == nullptr)
        return kEInvalidArg;
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    records::BiometricTemplate made;
    {
        std::lock_guard lock(session->mutex);
        if (!session->enrolling || !session->ready)
            return kEFail;
        if (session->duplicate_of) {
            *identity = WinBioIdentity{};
            identity->type = kWinBioIdTypeGuid;
            identity->value.template_guid = guid_from_uuid(*session->duplicate_of);
            *is_new_template = kWinBioFalse;
            session->enrolling = false;
            session->ready = false;
            return kSOk;
        }
        made = records::BiometricTemplate{session->template_id, session->finger, session->print};
    }
    const HResult saved =
        change_database(session->database, [&](records::BiometricDatabase& database) {
            database.templates.push_back(made);
            return kSOk;
        });
    if (saved < 0)
        return saved;
    std::lock_guard lock(session->mutex);
    session->committed = true;
    session->enrolling = false;
    session->ready = false;
    *identity = WinBioIdentity{};
    identity->type = kWinBioIdTypeGuid;
    identity->value.template_guid = guid_from_uuid(made.id);
    *is_new_template = kWinBioTrue;
    return kSOk;
}

HResult fp_delete_template(WinBioSessionHandle handle, WinBioUnitId unit_id,
                           const WinBioIdentity* identity, WinBioSubFactor sub_factor) {
    auto session = find_session(handle);
    if (!session)
        return kEHandle;
    if (identity == nullptr || identity->type != kWinBioIdTypeGuid || unit_id != session->unit ||
        sub_factor != kWinBioSubtypeAny)
        return kEInvalidArg;
    if (on_main_thread())
        return kFprintUnavailable;
    const Uuid id = uuid_from_guid(identity->value.template_guid);
    auto database = load_database(session->database);
    if (!database)
        return database.error();
    auto found = std::find_if(database->templates.begin(), database->templates.end(),
                              [&](const records::BiometricTemplate& t) { return t.id == id; });
    if (found == database->templates.end())
        return kWinBioUnknownIdentity;
    if (found->print.size() <= readerhost::kPrintMax) {
        auto deleted = ask(*session,
                           Message{.kind = Kind::remove,
                                   .session = handle,
                                   .unit = session->unit,
                                   .print = found->print},
                           Kind::done);
        if (!deleted)
            return deleted.error();
        if (deleted->result < 0)
            return deleted->result;
    }
    return change_database(session->database, [&](records::BiometricDatabase& record) {
        std::erase_if(record.templates,
                      [&](const records::BiometricTemplate& t) { return t.id == id; });
        return kSOk;
    });
}

constexpr WinBioApi kFprint{
    .open_session = fp_open_session,
    .close_session = fp_close_session,
    .enroll_discard = fp_enroll_discard,
    .cancel = fp_cancel,
    .enum_biometric_units = fp_enum_biometric_units,
    .free = fp_free,
    .identify = fp_identify,
    .enroll_begin = fp_enroll_begin,
    .enroll_capture = fp_enroll_capture,
    .enroll_commit = fp_enroll_commit,
    .delete_template = fp_delete_template,
};

// UTF-8 into a field of UTF-16 code units: a text that does not fit is cut before the first
// code point that does not, and a NUL follows only a shorter text. (The protocol's texts are
// valid UTF-8.)
void put_text(char16_t (&field)[kWinBioTextUnits], std::string_view text) {
    std::u16string units;
    bool full = false;
    for_each_code_point(text, [&](char32_t cp) {
        const std::size_t need = cp > 0xFFFF ? 2 : 1;
        if (full || units.size() + need > kWinBioTextUnits) {
            full = true;
            return;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (cp >> 10));
            units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
    });
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy(units.begin(), units.end(), field);
}

}  // namespace

std::vector<WinBioUnitSchema> fprint_unit_schemas(const std::vector<readerhost::Device>& devices) {
    constexpr std::size_t kUnitLimit = 256;
    std::vector<WinBioUnitSchema> schemas;
    for (const readerhost::Device& device : devices) {
        if (!device.openable || device.unit == 0)
            continue;
        if (schemas.size() == kUnitLimit)
            break;
        WinBioUnitSchema schema;
        schema.unit_id = device.unit;
        schema.pool_type = device.identifies ? kWinBioPoolPrivate : kWinBioPoolSystem;
        schema.biometric_factor = kWinBioTypeFingerprint;
        put_text(schema.device_instance_id, device.driver + ":" + device.device_id);
        put_text(schema.description, device.driver);
        put_text(schema.manufacturer, device.name);
        put_text(schema.model, device.name);
        schemas.push_back(schema);
    }
    return schemas;
}

void connect_fprint_port(FprintPortParts parts) {
    std::lock_guard lock(port().mutex);
    port().parts = std::move(parts);
}

const WinBioApi& fprint_winbio() {
    return kFprint;
}

bool fprint_service_usable() {
    if (!desktop() || on_main_thread())
        return false;
    return list_devices().has_value();
}

int fprint_host_pid() {
    std::lock_guard lock(port().mutex);
    return port().host && !port().host->gone() ? port().host->pid() : 0;
}

WinBioUnitId fprint_unit_id(std::string_view driver_id, std::size_t ordinal) {
    return readerhost::unit_id_of(driver_id, ordinal);
}

}  // namespace bv::platform
