// What the libfprint port's own files share: the state of a session and of the port, and the work
// that runs on the main loop against libfprint's devices (winbio_fprint_device.cpp) for the calls
// of the table (winbio_fprint.cpp). Not for use outside the port: everything else reaches it
// through winbio_fprint.hpp.
#pragma once

#include <fprint.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/main_thread.hpp"
#include "platform/winbio.hpp"
#include "platform/winbio_fprint.hpp"
#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace bv::platform::detail {

// The state of one session. Fixed members are set at open; the enrollment's members are shared
// between the caller's thread and the main loop under `mutex`; the device members belong to the
// main loop alone.
struct Session {
    Session(WinBioUnitId unit_id, const Uuid& database_id)
        : unit(unit_id), database(database_id), cancellable(g_cancellable_new()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { g_object_unref(cancellable); }

    const WinBioUnitId unit;
    const Uuid database;
    // Cancels whatever the session runs on the main loop; cancelled for good when it closes.
    GCancellable* const cancellable;

    std::mutex mutex;
    std::condition_variable changed;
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
    // The enrollment as libfprint runs it (written on the main loop).
    int stages_total = 0;
    int stages_done = 0;
    bool finished = false;
    HResult finish_result = kSOk;
    Bytes print;

    // Main loop only.
    FpDevice* device = nullptr;
    bool opened = false;
    FpPrint* enrolled = nullptr;
};

using Done = std::function<void()>;
// One step on the main loop; it calls `done` once when libfprint has finished with the device.
using Job = std::function<void(Done)>;

struct Line {
    std::deque<Job> jobs;
    bool running = false;
};

struct Port {
    std::mutex mutex;
    FprintPortParts parts;
    std::map<WinBioSessionHandle, std::shared_ptr<Session>> sessions;
    WinBioSessionHandle next_handle = 1;
    std::set<const void*> arrays;

    // Main loop only.
    FpContext* context = nullptr;
    bool enumerating = false;
    std::vector<std::function<void()>> after_enumeration;
    std::map<WinBioUnitId, Line> lines;
};

// Process-wide, as the framework is; never destroyed, so nothing of libfprint is torn down while
// the process ends.
Port& port();

// ---------------------------------------------------------------------------------------------
// The main loop's side (winbio_fprint_device.cpp). Every call below runs on the main loop.

// Runs `then` once libfprint's context exists and has enumerated its devices.
void with_context(std::function<void()> then);

// Queues `job` on the unit's line; the jobs of one unit run one after the other.
void enqueue(WinBioUnitId unit, Job job);

struct Unit {
    FpDevice* device;
    WinBioUnitId id;
};

// The context's devices that are still present, with their unit ids (after enumeration).
std::vector<Unit> current_units();
WinBioUnitSchema schema_of(const Unit& unit);

// The answer of an identification.
struct Match {
    HResult result = kSOk;
    // The matched print's place in the list given.
    std::optional<std::size_t> index{};
    // A finger was asked for (false when no print of the list suits the device).
    bool touched = false;
};

// Identifies the finger on the session's device against `prints`.
Job identify_job(std::shared_ptr<Session> session, std::vector<Bytes> prints, bool skip_when_none,
                 core::MainReply<Match> reply);

// Ends the session's enrollment with `result` (and the print it made), once; wakes its caller.
void finish_enrollment(Session& session, HResult result, Bytes print = {});

// Runs the session's enrollment through libfprint's stages until it finishes.
Job enroll_job(std::shared_ptr<Session> session);

// Deletes the stored print `bytes` from the session's sensor, when the sensor holds it.
Job delete_job(std::shared_ptr<Session> session, Bytes bytes, core::MainReply<HResult> reply);

Job discard_job(std::shared_ptr<Session> session);

// Closes the session's device, if it opened it.
Job close_job(std::shared_ptr<Session> session);

}  // namespace bv::platform::detail
