#include "platform/winbio/winbio_fprint_sessions.hpp"

#include <csignal>

#include <algorithm>
#include <utility>

#include "readerhost/print_form.hpp"

namespace bv::platform::fprint {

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
    return reader_host_executable(name);
}

std::shared_ptr<HostLink> start_host() {
    const auto executable = host_executable();
    RunThread run_thread;
    {
        std::lock_guard lock(port().mutex);
        run_thread = port().parts.run_thread;
    }
    return executable ? HostLink::start(*executable, kFprintCancelBound, run_thread) : nullptr;
}

// The running host, started afresh when there is none or it ended. One caller starts it; the
// others that find no host meanwhile wait for that one and take it (none when it could not
// start), unless their session is cancelled meanwhile. The start runs outside the port's lock,
// which a cancel from the window's thread takes. Every way out of a start, a throw included,
// ends it and wakes the callers waiting for it.
std::shared_ptr<HostLink> current_host(const Session* session) {
    Port& p = port();
    std::unique_lock lock(p.mutex);
    if (p.host && !p.host->gone())
        return p.host;
    const auto cancelled = [&] { return session != nullptr && session->cancel_seen.load(); };
    if (p.host_starting) {
        p.host_started.wait(lock, [&] { return !p.host_starting || cancelled(); });
        return cancelled() ? nullptr : p.host;
    }
    p.host_starting = true;
    lock.unlock();
    std::shared_ptr<HostLink> started;
    try {
        started = start_host();
    } catch (...) {
        started = nullptr;  // as a host that cannot start
    }
    lock.lock();
    p.host = std::move(started);
    p.host_starting = false;
    p.host_started.notify_all();
    return p.host;
}

// The host the session's operations go to: the one its device was opened in while that runs,
// else the current one.
std::shared_ptr<HostLink> host_of(Session& session) {
    {
        std::lock_guard lock(session.mutex);
        if (session.host && !session.host->gone())
            return session.host;
    }
    auto host = current_host(&session);
    std::lock_guard lock(session.mutex);
    session.host = host;
    return host;
}

HResult cancelled_or(Session& session, HResult otherwise) {
    std::lock_guard lock(session.mutex);
    return session.cancelled ? kWinBioCanceled : otherwise;
}

// Waits for the call's next message. A host that ended answers kFprintHostEnded, or cancelled
// when the session was: the link ends a host that leaves a cancelled operation unanswered past
// its bound, counted from the cancel or from the operation's turn on its unit, whichever is later
// (so a cancel never ends another session's operation that runs ahead of this one).
std::expected<Message, HResult> next_message(Session& session, HostCall& call) {
    std::unique_lock lock(call.mutex);
    call.changed.wait(lock, [&] { return !call.got.empty() || call.gone; });
    if (!call.got.empty()) {
        Message m = std::move(call.got.front());
        call.got.pop_front();
        return m;
    }
    lock.unlock();
    return std::unexpected(cancelled_or(session, kFprintHostEnded));
}

// Sends one of the session's operations. A cancel that came after the caller looked and before
// the link knew the request is passed on again, so the link bounds this one too.
std::shared_ptr<HostCall> send_operation(Session& session, HostLink& host, Message request,
                                         std::function<void(const Message&)> observe,
                                         std::function<void()> on_gone) {
    request.session = session.handle;
    auto call =
        host.send(std::move(request), Patience::operation, std::move(observe), std::move(on_gone));
    if (cancelled_or(session, kSOk) < 0)
        host.cancel(session.handle);
    return call;
}

void cancel_session(Session& session) {
    std::shared_ptr<HostLink> host;
    {
        std::lock_guard lock(session.mutex);
        if (!session.cancelled)
            session.cancelled = Clock::now();
        host = session.host;
        session.changed.notify_all();
    }
    session.cancel_seen = true;
    session.storage_cancel.request_stop();
    {
        // Under the port's lock, so a caller waiting for a host to start sees it.
        std::lock_guard lock(port().mutex);
        port().host_started.notify_all();
    }
    if (host)
        host->cancel(session.handle);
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

// Counts a fault against the print the host was reading when it ended by an abort, a trap or
// a bad memory access (libfprint failing on the print); a host that was killed, or that ended
// while matching, counts against no print.
void note_fault(const HostLink& host, HostCall& call, const std::vector<Sha256>& digests) {
    std::optional<std::uint32_t> reading;
    {
        std::lock_guard lock(call.mutex);
        if (!call.gone)
            return;
        reading = call.reading;
    }
    const int signal = host.end_signal();
    if (signal != SIGABRT && signal != SIGTRAP && signal != SIGSEGV && signal != SIGBUS)
        return;
    if (!reading || *reading >= digests.size())
        return;
    std::lock_guard lock(port().mutex);
    ++port().faults[digests[*reading]];
}

bool passed_over(const Sha256& digest) {
    std::lock_guard lock(port().mutex);
    auto seen = port().faults.find(digest);
    return seen != port().faults.end() && seen->second >= kFaultsToSkip;
}

// Identifies the finger on the session's device against `prints` (those of them a host never
// ended on). With `skip_when_none`, a list with no print the device can match answers at once
// without a touch.
Match identify_in_host(Session& session, const std::vector<Bytes>& prints, bool skip_when_none) {
    std::vector<std::size_t> places;
    Message request{.kind = Kind::identify, .unit = session.unit, .skip_when_none = skip_when_none};
    std::vector<Sha256> digests;
    // Hashed before the port's lock is taken: a cancel from the window's thread needs it too.
    std::vector<std::optional<Sha256>> hashed(prints.size());
    for (std::size_t i = 0; i < prints.size(); ++i) {
        if (!prints[i].empty() && prints[i].size() <= readerhost::kPrintMax)
            hashed[i] = sha256(prints[i]);
    }
    for (std::size_t i = 0; i < prints.size(); ++i) {
        if (!hashed[i] || passed_over(*hashed[i]))
            continue;
        places.push_back(i);
        digests.push_back(*hashed[i]);
    }
    request.prints.reserve(places.size());
    for (const std::size_t i : places)
        request.prints.push_back(prints[i]);
    auto host = host_of(session);
    if (!host)
        return Match{.result = cancelled_or(session, kFprintUnavailable)};
    if (cancelled_or(session, kSOk) < 0)
        return Match{.result = kWinBioCanceled};
    auto call = send_operation(session, *host, std::move(request), {}, {});
    auto message = next_message(session, *call);
    if (!message) {
        note_fault(*host, *call, digests);
        return Match{.result = message.error()};
    }
    if (message->kind != Kind::matched || (message->match && *message->match >= places.size())) {
        host->kill();
        return Match{.result = cancelled_or(session, kFprintHostEnded)};
    }
    Match answer{.result = message->result, .touched = message->touched};
    if (message->match)
        answer.index = places[*message->match];
    return answer;
}

std::expected<Message, HResult> ask(Session& session, Message request, Kind kind,
                                    const std::vector<Sha256>& reading) {
    auto host = host_of(session);
    if (!host)
        return std::unexpected(cancelled_or(session, kFprintUnavailable));
    if (cancelled_or(session, kSOk) < 0)
        return std::unexpected(kWinBioCanceled);
    auto call = send_operation(session, *host, std::move(request), {}, {});
    auto message = next_message(session, *call);
    if (!message)
        note_fault(*host, *call, reading);
    if (message && message->kind != kind) {
        host->kill();
        return std::unexpected(cancelled_or(session, kFprintHostEnded));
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
void start_enrollment(const std::shared_ptr<Session>& session) {
    auto host = host_of(*session);
    if (!host) {
        finish_enrollment(*session, cancelled_or(*session, kFprintUnavailable));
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
    (void)send_operation(
        *session, *host,
        Message{.kind = Kind::enroll, .unit = session->unit, .finger = finger, .name = name},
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

HResult take_sensor_copy(Session& session) {
    auto found = ask(session, Message{.kind = Kind::find, .unit = session.unit}, Kind::enrolled);
    if (!found)
        return found.error();
    // A touch that matches none of the sensor's prints (another finger) is asked for again by the
    // caller's next capture, as a stage the sensor could not read.
    if (found->result == kWinBioNoMatch)
        return kWinBioMoreData;
    // A sensor that cannot say which print it holds leaves the refusal as it is.
    if (found->result < 0)
        return found->result;
    const auto key = readerhost::raw_print_key(found->print);
    auto kept = readerhost::sensor_kept_print(found->print);
    if (!key || !kept)
        return kFprintSensorDuplicate;
    // A template of the session's own database that names the copy is this finger enrolled
    // already (its print passed over at the duplicate check, or enrolled meanwhile by another
    // session): the framework's duplicate answer. Templates of other databases are not looked
    // at: the copy is taken whoever else names it, so the answer never depends on them.
    auto database = load_database(session.database);
    if (!database)
        return database.error();
    std::lock_guard lock(session.mutex);
    for (const records::BiometricTemplate& t : database->templates) {
        if (readerhost::raw_print_key(t.print) == key) {
            session.duplicate_of = t.id;
            session.finish_result = kSOk;
            return kSOk;
        }
    }
    session.print = std::move(*kept);
    session.taken = true;
    session.finish_result = kSOk;
    return kSOk;
}

// Takes an enrollment that was not committed off the sensor (a print on a device that stores
// prints), without waiting.
void discard_print(Session& session, WinBioSessionHandle handle) {
    Bytes print;
    std::shared_ptr<HostLink> host;
    {
        std::lock_guard lock(session.mutex);
        if (session.committed || session.taken || session.print.empty())
            return;
        print = std::exchange(session.print, {});
        host = session.host;
    }
    if (host && !host->gone())
        (void)host->send(
            Message{.kind = Kind::remove, .session = handle, .unit = session.unit, .print = print},
            Patience::bounded);
}

}  // namespace bv::platform::fprint
