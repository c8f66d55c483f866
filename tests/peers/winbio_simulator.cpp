/*
 * Implements each entry of the simulated framework's call table over the single `State` that
 * `state()` returns, taking its mutex for the whole call. Each call follows the same order. It
 * logs its arguments, then takes any queued forced result for its kind, where a negative one
 * returns at once with no effect. Then it checks its arguments and the session, and finally acts.
 * Identify and capture wait on the `changed` condition variable for a touch, a cancel or a close.
 * `answer` lets a non-negative forced result replace the normal success, and `winbio_simulator`
 * hands out the constant table of these functions.
 */
#include "peers/winbio_simulator.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>

#include "peers/winbio_simulator_state.hpp"

namespace bv::platform {

namespace winbio_sim {

// A function-local static, so the simulator calls and the test scripting all see one instance,
// built on first use.
State& state() {
    static State instance;
    return instance;
}

std::string guid_text(const WinBioGuid& guid) {
    char text[40];
    // Braces, 32 hex digits and four dashes make 38 characters, so with the NUL the text fits the
    // 40-unit buffer.
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                  static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                  guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

}  // namespace winbio_sim

namespace {

using namespace winbio_sim;
using Lock = std::unique_lock<std::mutex>;

bool same_guid(const WinBioGuid& a, const WinBioGuid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// Each forced result is used once, and the front of the per-kind queue is taken first. A kind with
// no entry, or with an emptied queue, answers nothing.
std::optional<HResult> take_forced(State& s, Call call) {
    auto it = s.forced.find(call);
    if (it == s.forced.end() || it->second.empty()) {
        return std::nullopt;
    }
    HResult result = it->second.front();
    it->second.pop_front();
    return result;
}

// The forced result when one is queued, else `normal`; a forced success keeps the call working.
HResult answer(std::optional<HResult> forced, HResult normal) {
    // Only a successful normal result is replaced. A forced 1 with normal `kSOk` answers 1, while
    // an error result passes through unchanged.
    return forced && normal >= 0 ? *forced : normal;
}

const WinBioUnitSchema* find_unit(State& s, WinBioUnitId id) {
    for (const auto& unit : s.units) {
        if (unit.unit_id == id) {
            return &unit;
        }
    }
    return nullptr;
}

Database* find_database(State& s, WinBioUnitId unit, const WinBioGuid& id) {
    for (auto& db : s.databases) {
        if (db.unit_id == unit && same_guid(db.id, id)) {
            return &db;
        }
    }
    return nullptr;
}

Session* find_session(State& s, WinBioSessionHandle handle) {
    auto it = s.sessions.find(handle);
    return it == s.sessions.end() ? nullptr : &it->second;
}

void log(State& s, std::string entry) {
    s.log.push_back(std::move(entry));
}

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

// Waits until a touch arrives for `handle`'s session, a cancel reaches it, or it closes.
// Answers the touch, or kWinBioCanceled, or kEHandle.
std::expected<Touch, HResult> wait_for_touch(State& s, Lock& lock, WinBioSessionHandle handle) {
    // Callers check that the session exists before calling this, so the pointer is not null here.
    Session* session = find_session(s, handle);
    session->waiting += 1;
    s.blocked += 1;
    // Wakes the scripting's `wait_until_blocked`, which watches `blocked`.
    s.changed.notify_all();
    // The wait releases the lock, so cancel, close, touches and other sessions proceed meanwhile.
    // The touch queue is shared by all sessions, so any waiting call may take the front touch.
    s.changed.wait(lock, [&] {
        Session* current = find_session(s, handle);
        return current == nullptr || current->cancel_requested || !s.touches.empty();
    });
    s.blocked -= 1;
    s.changed.notify_all();
    session = find_session(s, handle);
    // A closed session erased the record, so `waiting` is not decremented for it.
    if (session == nullptr) {
        return std::unexpected(kEHandle);
    }
    session->waiting -= 1;
    // A cancel wins over a queued touch, which stays queued for the next wait. The flag is cleared
    // so the next wait is not cancelled by it.
    if (session->cancel_requested) {
        session->cancel_requested = false;
        return std::unexpected(kWinBioCanceled);
    }
    Touch touch = std::move(s.touches.front());
    s.touches.pop_front();
    return touch;
}

HResult sim_open_session(std::uint32_t factor, std::uint32_t pool_type, std::uint32_t flags,
                         const WinBioUnitId* unit_array, std::size_t unit_count,
                         const WinBioGuid* database_id, WinBioSessionHandle* session) {
    State& s = state();
    Lock lock(s.mutex);
    std::string units = "null";
    if (unit_array != nullptr) {
        units = "[";
        // At most eight unit IDs are written to the log, while `count=` still shows the full
        // count.
        for (std::size_t i = 0; i < unit_count && i < 8; ++i) {
            units += (i ? "," : "") + number(unit_array[i]);
        }
        units += "]";
    }
    log(s, "OpenSession factor=" + number(factor) + " pool=" + number(pool_type) +
               " flags=" + number(flags) + " units=" + units + " count=" + number(unit_count) +
               " database=" + (database_id ? guid_text(*database_id) : "null") +
               " session=" + (session ? "out" : "null"));
    auto forced = take_forced(s, Call::open_session);
    if (forced && *forced < 0) {
        return *forced;
    }
    if (factor != kWinBioTypeFingerprint || pool_type != kWinBioPoolPrivate ||
        flags != kWinBioFlagDefault || unit_array == nullptr || unit_count != 1 ||
        database_id == nullptr || session == nullptr) {
        return kEInvalidArg;
    }
    const WinBioUnitSchema* unit = find_unit(s, unit_array[0]);
    if (unit == nullptr || unit->pool_type != kWinBioPoolPrivate ||
        find_database(s, unit_array[0], *database_id) == nullptr) {
        return kEInvalidArg;
    }
    // Handles start at 1 and only increase, so a closed handle is never given out again in one
    // state.
    const WinBioSessionHandle handle = s.next_handle++;
    Session opened;
    opened.unit_id = unit_array[0];
    opened.database_id = *database_id;
    s.sessions[handle] = opened;
    *session = handle;
    return answer(forced, kSOk);
}

HResult sim_close_session(WinBioSessionHandle handle) {
    State& s = state();
    std::function<void()> hook;
    {
        Lock lock(s.mutex);
        log(s, "CloseSession session=" + number(handle));
        // The hook is copied under the lock and run without it, so it may lock the state itself
        // (for example through the scripting's `edit`) without deadlocking. The forced result is
        // only taken after the hook has run.
        hook = s.close_hook;
    }
    if (hook) {
        hook();
    }
    Lock lock(s.mutex);
    auto forced = take_forced(s, Call::close_session);
    if (forced && *forced < 0) {
        return *forced;
    }
    if (s.sessions.erase(handle) == 0) {
        return kEHandle;
    }
    // Waiters on this session wake, find it gone and answer `kEHandle`.
    s.changed.notify_all();
    return answer(forced, kSOk);
}

HResult sim_enroll_discard(WinBioSessionHandle handle) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, "EnrollDiscard session=" + number(handle));
    auto forced = take_forced(s, Call::enroll_discard);
    if (forced && *forced < 0) {
        return *forced;
    }
    Session* session = find_session(s, handle);
    if (session == nullptr) {
        return kEHandle;
    }
    // The enrollment state is reset even when no enrollment was in progress, so a discard on an
    // idle session still succeeds.
    session->enrolling = false;
    session->ready = false;
    session->finger.clear();
    return answer(forced, kSOk);
}

HResult sim_cancel(WinBioSessionHandle handle) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, "Cancel session=" + number(handle));
    auto forced = take_forced(s, Call::cancel);
    if (forced && *forced < 0) {
        return *forced;
    }
    Session* session = find_session(s, handle);
    if (session == nullptr) {
        return kEHandle;
    }
    // Only a waiting call is cancelled; a cancel with nothing waiting is lost.
    if (session->waiting > 0) {
        session->cancel_requested = true;
        s.changed.notify_all();
    }
    return answer(forced, kSOk);
}

HResult sim_enum_biometric_units(std::uint32_t factor, WinBioUnitSchema** array,
                                 std::size_t* count) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, "EnumBiometricUnits factor=" + number(factor));
    // The pointer check comes before the forced result is taken, so a call with null outputs
    // leaves the forced queue as it was.
    if (array == nullptr || count == nullptr) {
        return kEInvalidArg;
    }
    auto forced = take_forced(s, Call::enum_biometric_units);
    const bool failing = forced && *forced < 0;
    // With `array_on_failure`, a failing forced result still runs the allocation below. `answer`
    // then returns the forced error, because the normal result is `kSOk`.
    if (failing && !s.array_on_failure) {
        return *forced;
    }
    if (!failing && factor != kWinBioTypeFingerprint) {
        return kEInvalidArg;
    }
    *array = nullptr;
    if (!s.units.empty() && !s.null_array) {
        auto* records = new WinBioUnitSchema[s.units.size()];
        std::copy(s.units.begin(), s.units.end(), records);
        // Every array handed out is recorded here so that `sim_free` can recognise it and
        // `arrays_balanced` can compare the counts.
        s.outstanding.insert(records);
        s.arrays_allocated += 1;
        *array = records;
    }
    *count = s.reported_count.value_or(s.units.size());
    return answer(forced, kSOk);
}

HResult sim_free(void* address) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, std::string("Free address=") + (address ? "array" : "null"));
    auto forced = take_forced(s, Call::free);
    if (forced && *forced < 0) {
        return *forced;
    }
    if (address == nullptr) {
        s.null_frees += 1;
        return kEInvalidArg;
    }
    // Only addresses from `outstanding` are deleted, and each is removed on its first free. A
    // second free of the same address therefore lands here.
    if (s.outstanding.erase(address) == 0) {
        // Never released twice or released when foreign: counted, never touched.
        s.bad_frees += 1;
        return kEInvalidArg;
    }
    // The cast matches the `new[]` in `sim_enum_biometric_units`, the only place that adds to
    // `outstanding`.
    delete[] static_cast<WinBioUnitSchema*>(address);
    s.arrays_freed += 1;
    return answer(forced, kSOk);
}

HResult sim_identify(WinBioSessionHandle handle, WinBioUnitId* unit_id, WinBioIdentity* identity,
                     WinBioSubFactor* sub_factor, std::uint32_t* reject_detail) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, "Identify session=" + number(handle));
    auto forced = take_forced(s, Call::identify);
    if (forced && *forced < 0) {
        return *forced;
    }
    if (unit_id == nullptr || identity == nullptr || sub_factor == nullptr ||
        reject_detail == nullptr) {
        return kEInvalidArg;
    }
    if (find_session(s, handle) == nullptr) {
        return kEHandle;
    }
    auto touch = wait_for_touch(s, lock, handle);
    if (!touch) {
        return touch.error();
    }
    // A negative touch result is returned before any out-parameter is written.
    if (touch->result < 0) {
        return touch->result;
    }
    // The session must still exist here, because `wait_for_touch` answers `kEHandle` when it was
    // closed.
    Session& session = *find_session(s, handle);
    Database* db = find_database(s, session.unit_id, session.database_id);
    const Template* match = nullptr;
    if (db != nullptr) {
        // No break, so when several templates carry the same finger, the last one matches.
        for (const auto& t : db->templates) {
            if (t.finger == touch->finger) {
                match = &t;
            }
        }
    }
    *unit_id = touch->unit.value_or(session.unit_id);
    if (match == nullptr) {
        return kWinBioNoMatch;
    }
    *identity = WinBioIdentity{};
    identity->type = touch->identity_type.value_or(kWinBioIdTypeGuid);
    identity->value.template_guid = match->guid;
    *sub_factor = match->sub_factor;
    *reject_detail = 0;
    // A forced non-negative result replaces the touch's non-negative result.
    return answer(forced, touch->result);
}

HResult sim_enroll_begin(WinBioSessionHandle handle, WinBioSubFactor sub_factor,
                         WinBioUnitId unit_id) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, "EnrollBegin session=" + number(handle) + " subfactor=" + number(sub_factor) +
               " unit=" + number(unit_id));
    auto forced = take_forced(s, Call::enroll_begin);
    if (forced && *forced < 0) {
        return *forced;
    }
    Session* session = find_session(s, handle);
    if (session == nullptr) {
        return kEHandle;
    }
    // Sub-factors outside 1 to 10 are refused. The unit must be the session's own, and a second
    // begin while enrolling is refused.
    if (sub_factor < 1 || sub_factor > 10 || unit_id != session->unit_id || session->enrolling) {
        return kEInvalidArg;
    }
    session->enrolling = true;
    session->sub_factor = sub_factor;
    session->ready = false;
    session->finger.clear();
    return answer(forced, kSOk);
}

HResult sim_enroll_capture(WinBioSessionHandle handle, std::uint32_t* reject_detail) {
    State& s = state();
    Lock lock(s.mutex);
    // The log shows the value the caller left in `*reject_detail` before the call.
    log(s, "EnrollCapture session=" + number(handle) +
               " reject=" + (reject_detail ? number(*reject_detail) : "null"));
    auto forced = take_forced(s, Call::enroll_capture);
    if (forced && *forced < 0) {
        return *forced;
    }
    if (reject_detail == nullptr) {
        return kEInvalidArg;
    }
    Session* session = find_session(s, handle);
    if (session == nullptr) {
        return kEHandle;
    }
    // Capture requires a prior successful `EnrollBegin`.
    if (!session->enrolling) {
        return kEFail;
    }
    auto touch = wait_for_touch(s, lock, handle);
    if (!touch) {
        return touch.error();
    }
    session = find_session(s, handle);
    // A failing touch sets the reject detail to 1 and clears readiness, so a commit afterwards
    // answers `kEFail`.
    if (touch->result < 0) {
        *reject_detail = 1;
        session->ready = false;
        return touch->result;
    }
    session->finger = touch->finger;
    // Only an exact `kSOk` makes the enrollment committable, while other non-negative results keep
    // capturing. The touch's result is answered directly, so a non-negative forced result is taken
    // from the queue but does not replace it.
    session->ready = touch->result == kSOk;
    return touch->result;
}

HResult sim_enroll_commit(WinBioSessionHandle handle, WinBioIdentity* identity,
                          WinBioBool* is_new_template) {
    State& s = state();
    Lock lock(s.mutex);
    log(s, "EnrollCommit session=" + number(handle) +
               " is_new=" + (is_new_template ? number(std::uint32_t(*is_new_template)) : "null"));
    auto forced = take_forced(s, Call::enroll_commit);
    if (forced && *forced < 0) {
        return *forced;
    }
    if (identity == nullptr || is_new_template == nullptr) {
        return kEInvalidArg;
    }
    Session* session = find_session(s, handle);
    if (session == nullptr) {
        return kEHandle;
    }
    if (!session->enrolling || !session->ready) {
        return kEFail;
    }
    Database* db = find_database(s, session->unit_id, session->database_id);
    if (db == nullptr) {
        return kEFail;
    }
    const Template* existing = nullptr;
    // An existing template for the same finger is reused and keeps its GUID, so no second template
    // is added.
    for (const auto& t : db->templates) {
        if (t.finger == session->finger) {
            existing = &t;
        }
    }
    WinBioGuid guid;
    bool is_new = existing == nullptr;
    if (existing != nullptr) {
        guid = existing->guid;
    } else {
        if (!s.new_template_guids.empty()) {
            guid = s.new_template_guids.front();
            s.new_template_guids.pop_front();
        } else {
            // GUIDs are made from the counter only when none is queued: the first has `data1`
            // 0x7e000001, the second 0x7e000002.
            guid.data1 = 0x7e000000u + ++s.template_counter;
            guid.data3 = 0x4000;
            guid.data4[0] = 0x80;
        }
        db->templates.push_back(Template{guid, session->finger, session->sub_factor});
    }
    // The enrollment ends even when the out-parameters are left untouched below.
    session->enrolling = false;
    session->ready = false;
    if (!s.commit_leaves_outputs) {
        *identity = WinBioIdentity{};
        // The scripted identity type and `IsNewTemplate` override the values derived here.
        identity->type = s.commit_identity_type.value_or(kWinBioIdTypeGuid);
        identity->value.template_guid = guid;
        *is_new_template = s.commit_is_new.value_or(is_new ? kWinBioTrue : kWinBioFalse);
    }
    return answer(forced, kSOk);
}

HResult sim_delete_template(WinBioSessionHandle handle, WinBioUnitId unit_id,
                            const WinBioIdentity* identity, WinBioSubFactor sub_factor) {
    State& s = state();
    Lock lock(s.mutex);
    std::string who = "null";
    if (identity != nullptr) {
        who = "type=" + number(identity->type);
        if (identity->type == kWinBioIdTypeGuid) {
            who += " template=" + guid_text(identity->value.template_guid);
        }
    }
    log(s, "DeleteTemplate session=" + number(handle) + " unit=" + number(unit_id) + " " + who +
               " subfactor=" + number(sub_factor));
    auto forced = take_forced(s, Call::delete_template);
    if (forced && *forced < 0) {
        return *forced;
    }
    Session* session = find_session(s, handle);
    if (session == nullptr) {
        return kEHandle;
    }
    // The session is checked before the arguments, so a bad handle answers `kEHandle` even with a
    // null identity.
    if (identity == nullptr || identity->type != kWinBioIdTypeGuid || unit_id != session->unit_id ||
        sub_factor != kWinBioSubtypeAny) {
        return kEInvalidArg;
    }
    Database* db = find_database(s, session->unit_id, session->database_id);
    if (db == nullptr) {
        return kEFail;
    }
    auto& templates = db->templates;
    // Every template with that GUID is removed, whatever its finger. Removing none answers
    // `kWinBioUnknownIdentity`.
    auto removed = std::erase_if(templates, [&](const Template& t) {
        return same_guid(t.guid, identity->value.template_guid);
    });
    if (removed == 0) {
        return kWinBioUnknownIdentity;
    }
    return answer(forced, kSOk);
}

// A `constexpr` table with designated initializers, so every entry routes into the shared
// `state()`.
constexpr WinBioApi kSimulator{
    .open_session = sim_open_session,
    .close_session = sim_close_session,
    .enroll_discard = sim_enroll_discard,
    .cancel = sim_cancel,
    .enum_biometric_units = sim_enum_biometric_units,
    .free = sim_free,
    .identify = sim_identify,
    .enroll_begin = sim_enroll_begin,
    .enroll_capture = sim_enroll_capture,
    .enroll_commit = sim_enroll_commit,
    .delete_template = sim_delete_template,
};

}  // namespace

const WinBioApi& winbio_simulator() {
    return kSimulator;
}

}  // namespace bv::platform
