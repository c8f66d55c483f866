// The simulated framework's state, shared by the simulator's calls (winbio_simulator.cpp) and the
// test scripting (winbio_script.*).
//
// Model: units with raw unit records; private databases per unit, keyed by GUID, holding
// templates that each belong to one named finger; a queue of touches (a finger presented to the
// sensor) that a waiting identify or capture consumes; open sessions by handle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/winbio/winbio.hpp"

namespace bv::platform::winbio_sim {

enum class Call {
    open_session,
    close_session,
    enroll_discard,
    cancel,
    enum_biometric_units,
    free,
    identify,
    enroll_begin,
    enroll_capture,
    enroll_commit,
    delete_template,
};

// One finger presented to the sensor, answering the identify or capture that waits for it.
struct Touch {
    // What the waiting call answers. A negative result writes no out-parameter.
    HResult result = kSOk;
    // The finger presented, matched against the session's database by name.
    std::string finger{};
    // The unit that reports the touch; the session's unit when none.
    std::optional<WinBioUnitId> unit{};
    // The identity type identify reports in place of the template GUID type.
    std::optional<std::uint32_t> identity_type{};
};

struct Template {
    WinBioGuid guid;
    std::string finger;
    WinBioSubFactor sub_factor = 0;
};

struct Database {
    WinBioUnitId unit_id = 0;
    WinBioGuid id;
    std::vector<Template> templates;
};

struct Session {
    WinBioUnitId unit_id = 0;
    WinBioGuid database_id;
    bool enrolling = false;
    WinBioSubFactor sub_factor = 0;
    std::string finger;
    // The last capture returned S_OK: the enrollment can be committed.
    bool ready = false;
    // A cancel reached an identify or capture waiting on this session.
    bool cancel_requested = false;
    int waiting = 0;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;

    std::vector<WinBioUnitSchema> units;
    std::vector<Database> databases;
    std::map<WinBioSessionHandle, Session> sessions;
    WinBioSessionHandle next_handle = 1;
    std::deque<Touch> touches;
    // Calls waiting for a touch or a cancel, over all sessions.
    int blocked = 0;

    // Results forced on the next calls of a kind, in order. A negative one fails the call
    // without effect; zero or a positive one lets the call work and is what it answers.
    std::map<Call, std::deque<HResult>> forced;

    // Enumeration misbehaviour.
    std::optional<std::size_t> reported_count;  // a count other than the array's
    bool null_array = false;                    // a count with no array
    bool array_on_failure = false;              // a failing result that still hands out an array
    // Array accounting.
    std::set<const void*> outstanding;
    std::size_t arrays_allocated = 0;
    std::size_t arrays_freed = 0;
    std::size_t bad_frees = 0;   // an address that is not an outstanding array
    std::size_t null_frees = 0;  // Free called with null

    // Commit: the identity type reported, IsNewTemplate reported, and out-parameters left as
    // the caller set them.
    std::optional<std::uint32_t> commit_identity_type;
    std::optional<WinBioBool> commit_is_new;
    bool commit_leaves_outputs = false;
    // GUIDs given to new templates, in order; when none is queued one is made from a counter.
    std::deque<WinBioGuid> new_template_guids;
    std::uint32_t template_counter = 0;

    // Runs inside CloseSession, after it was logged and before it acts, without the state's lock.
    std::function<void()> close_hook;

    // Every call with its arguments, as it was entered.
    std::vector<std::string> log;
};

State& state();

// "{00112233-4455-6677-8899-aabbccddeeff}" from the GUID's fields.
std::string guid_text(const WinBioGuid& guid);

}  // namespace bv::platform::winbio_sim
