// The libfprint port's sessions and what they ask of the reader host: the state behind the
// framework's call table (winbio_fprint.cpp), the running host, the waits on it with
// their bounds, and the private databases kept as protected records (winbio_fprint_databases.cpp).
// Internal to the port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/winbio/winbio_fprint.hpp"
#include "platform/winbio/winbio_fprint_link.hpp"
#include "records/biometric_database.hpp"
#include "util/digest.hpp"

namespace bv::platform::fprint {

using readerhost::Kind;
using readerhost::Message;
using Clock = std::chrono::steady_clock;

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
    // The same, read without the session's lock by a caller waiting for a host to start.
    std::atomic<bool> cancel_seen{false};
    // Stopped with the first cancel: ends a wait for the protected storage (core::StorageUse).
    std::stop_source storage_cancel;
    // The host the session's device is open in (its operations go there).
    std::shared_ptr<HostLink> host;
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
    // The print is a copy the sensor held already, taken by this enrollment: it is never deleted
    // from the sensor for an enrollment that is not committed, nor by the template's delete.
    bool taken = false;
    // The sensor refused the finger as one it holds, and the next capture touches again to find
    // which of its prints it is.
    bool looking_up = false;
};

struct Port {
    std::mutex mutex;
    FprintPortParts parts;
    std::map<WinBioSessionHandle, std::shared_ptr<Session>> sessions;
    WinBioSessionHandle next_handle = 1;
    std::set<const void*> arrays;
    std::shared_ptr<HostLink> host;
    // A caller is starting the next host; the others wait for it rather than start their own
    // (and stop waiting when their session is cancelled).
    bool host_starting = false;
    std::condition_variable host_started;
    // Prints (by their SHA-256) during whose reading a host ended by a fault of its own (an
    // abort, a trap, a bad address), and how often; at kFaultsToSkip a print is never handed to
    // a host again. A host killed (by anyone, the port's own bounds included) is no evidence.
    std::map<Sha256, int> faults;
    // Databases known to be in the list of the port's databases, in the connected storage.
    std::set<Uuid> listed;
    // Databases found there that could not be listed (a protected folder that takes no writes):
    // a delete looks through them too.
    std::set<Uuid> unlisted;
};

// The answer of an identification.
struct Match {
    HResult result = kSOk;
    // The matched print's place in the list given.
    std::optional<std::size_t> index{};
    // A finger was asked for (false when no print of the list suits the device).
    bool touched = false;
};

Port& port();
std::shared_ptr<core::Desktop> desktop();
// True on the window's main thread, where nothing may wait for a reader.
bool on_main_thread();
std::shared_ptr<Session> find_session(WinBioSessionHandle handle);
std::shared_ptr<HostLink> start_host();
// The running host, started afresh when there is none or it ended; none when it cannot start,
// or when `session` is cancelled while another caller starts it.
std::shared_ptr<HostLink> current_host(const Session* session = nullptr);
HResult cancelled_or(Session& session, HResult otherwise);
void cancel_session(Session& session);

// The private databases (winbio_fprint_databases.cpp). Loading answers an empty database for one
// never saved.
std::expected<records::BiometricDatabase, HResult> load_database(const Uuid& database);
// Reads, changes and saves the database under one hold of the storage lock. `change` may refuse
// with its own result; nothing is saved then.
HResult change_database(const Uuid& database,
                        const std::function<HResult(records::BiometricDatabase&)>& change);
// Whether the template's enrollment made its print. A template saved before the record said so
// tells by its print: the port names every print it enrolls after the template it makes, and a copy
// taken from the sensor carries the name its maker gave it, or none. One that cannot say counts as
// taken, so it never deletes a copy another template may hold.
bool made_here(const records::BiometricTemplate& t);

// A delete as its database's record decides it: what is left to do on the sensor.
struct Removal {
    // Below zero: the delete answers it, and nothing was changed.
    HResult result = kSOk;
    Uuid id{};
    // The print whose copy leaves the sensor, when `remove`.
    Bytes print{};
    bool remove = false;
    // The template the record no longer holds, and its place there, to put back when the copy
    // cannot be taken off; none for a delete tried again.
    std::optional<records::BiometricTemplate> gone{};
    std::size_t place = 0;
};

// Deletes the template `id` from the record of `database` under one hold of the storage lock, the
// record saved before anything leaves the sensor. The record keeps the ids it deleted, and whether
// each copy still waits to leave the sensor: a delete of one of them is tried again (its copy, if
// it waits, is to be taken off), and a template the database never held is kWinBioUnknownIdentity,
// with nothing changed. A copy leaves the sensor with the delete of the last template the port
// knows to name it: only the delete of its maker takes it off, once no other template of the
// record or of any other database the port knows names it and the port can tell (its list of
// databases is complete and each of them reads); when another template names it, that one becomes
// the copy's maker in the same hold, unless one of them is already. A template that took its copy
// never takes it off (its maker may be a database this port cannot know), unless an earlier delete
// of the database left that copy waiting to leave the sensor: it then counts as its maker.
Removal begin_delete(const Uuid& database, const Uuid& id);
// After the sensor was asked to take the copy off: `removed`, the record says the copy left;
// else a template of a first delete comes back in its place (the delete fails, to be tried again).
HResult end_delete(const Uuid& database, const Removal& removal, bool removed);

int stage_target(int capture, int total, int budget);
// Whether the print of this digest ended hosts often enough to be passed over.
bool passed_over(const Sha256& digest);
Match identify_in_host(Session& session, const std::vector<Bytes>& prints, bool skip_when_none);
// A request with one answer of kind `kind`, waited for. `reading` are the digests of the prints
// the request hands to libfprint, in the order the host says it reads them.
std::expected<Message, HResult> ask(Session& session, Message request, Kind kind,
                                    const std::vector<Sha256>& reading = {});
void start_enrollment(const std::shared_ptr<Session>& session);
// After the sensor refused the enrollment as a finger it holds: finds the sensor's copy the finger
// matches (one more touch) and takes it for the enrollment, whichever other databases name it; a
// template of the session's own database that names it makes the enrollment that template's
// duplicate. kSOk when taken or a duplicate (the enrollment is complete), kWinBioMoreData when the
// touch matched none of the sensor's prints (to be asked for again), else the result to answer.
HResult take_sensor_copy(Session& session);
void discard_print(Session& session, WinBioSessionHandle handle);

}  // namespace bv::platform::fprint
