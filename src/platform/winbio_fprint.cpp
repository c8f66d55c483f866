#include "platform/winbio_fprint.hpp"

#include <fprint.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/storage.hpp"
#include "platform/winbio_fprint_internals.hpp"
#include "records/biometric_database.hpp"
#include "util/digest.hpp"

namespace bv::platform {
namespace detail {

Port& port() {
    static Port* instance = new Port;
    return *instance;
}

}  // namespace detail

using namespace detail;

namespace {

// A wait for a finger has no limit of its own; this only keeps the clock arithmetic finite.
constexpr std::chrono::milliseconds kUntilAnswered = std::chrono::hours(24 * 365);

std::shared_ptr<core::MainThread> main_thread() {
    std::lock_guard lock(port().mutex);
    return port().parts.main_thread;
}

std::shared_ptr<core::Desktop> desktop() {
    std::lock_guard lock(port().mutex);
    return port().parts.desktop;
}

std::shared_ptr<Session> find_session(WinBioSessionHandle handle) {
    std::lock_guard lock(port().mutex);
    auto it = port().sessions.find(handle);
    return it == port().sessions.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// The caller's side.

// Queues `job` on the unit's line without waiting. False when the main loop takes no work.
bool post_job(WinBioUnitId unit, Job job) {
    auto main = main_thread();
    if (!main) {
        return false;
    }
    if (main->is_current()) {
        enqueue(unit, std::move(job));
        return true;
    }
    return main->post([unit, job = std::move(job)]() mutable { enqueue(unit, std::move(job)); });
}

// Queues the job `make` builds and waits for its answer.
template <typename T>
std::expected<T, HResult> await_job(WinBioUnitId unit,
                                    std::function<Job(core::MainReply<T>)> make) {
    auto main = main_thread();
    if (!main || main->is_current()) {
        return std::unexpected(kFprintUnavailable);
    }
    auto answer = core::call_on_main<T>(
        *main, [unit, make](core::MainReply<T> reply) { enqueue(unit, make(reply)); },
        kUntilAnswered);
    if (!answer) {
        return std::unexpected(kFprintUnavailable);
    }
    return std::move(*answer);
}

void cancel_session(const Session& session) {
    std::shared_ptr<GCancellable> cancellable(G_CANCELLABLE(g_object_ref(session.cancellable)),
                                              g_object_unref);
    auto main = main_thread();
    if (main && main->is_current()) {
        g_cancellable_cancel(cancellable.get());
        return;
    }
    if (main && main->post([cancellable] { g_cancellable_cancel(cancellable.get()); })) {
        return;
    }
    // No main loop runs libfprint any more; nothing there to hand the cancel to.
    g_cancellable_cancel(cancellable.get());
}

std::string database_key(const Uuid& database) {
    return "biometric-database:" + database.to_string();
}

std::expected<records::BiometricDatabase, HResult> load_database(const Uuid& database) {
    auto owner = desktop();
    if (!owner || !owner->credentials) {
        return std::unexpected(kFprintStoreRead);
    }
    auto held = core::lock_storage(owner->protected_folder);
    if (!held) {
        return std::unexpected(kFprintStoreRead);
    }
    auto loaded = core::load_protected_record(
        *held, *owner->credentials, database_key(database),
        [](std::string_view text) { return records::read_biometric_database_text(text); });
    if (!loaded) {
        return std::unexpected(kFprintStoreRead);
    }
    return loaded->value_or(records::BiometricDatabase{});
}

// Reads, changes and saves the database under one hold of the storage lock. `change` may refuse
// with its own result; nothing is saved then.
HResult change_database(const Uuid& database,
                        const std::function<HResult(records::BiometricDatabase&)>& change) {
    auto owner = desktop();
    if (!owner || !owner->credentials) {
        return kFprintStoreRead;
    }
    auto held = core::lock_storage(owner->protected_folder);
    if (!held) {
        return kFprintStoreWrite;
    }
    const std::string key = database_key(database);
    auto loaded = core::load_protected_record(
        *held, *owner->credentials, key,
        [](std::string_view text) { return records::read_biometric_database_text(text); });
    if (!loaded) {
        return kFprintStoreRead;
    }
    records::BiometricDatabase record = loaded->value_or(records::BiometricDatabase{});
    if (const HResult changed = change(record); changed < 0) {
        return changed;
    }
    const std::string text = records::write_biometric_database_text(record);
    if (text.size() > core::kProtectedRecordMax) {
        return kFprintFull;
    }
    if (!core::save_protected_text(*held, *owner->credentials, key, text)) {
        return kFprintStoreWrite;
    }
    return kSOk;
}

// The stage the k-th stage capture waits for: one stage each while they fit in the budget,
// else evenly grouped so the budget's last capture waits for the last stage.
int stage_target(int capture, int total, int budget) {
    if (budget <= 0 || total <= budget) {
        return capture;
    }
    return (capture * total + budget - 1) / budget;
}

// ---------------------------------------------------------------------------------------------
// The calls.

HResult fp_open_session(std::uint32_t factor, std::uint32_t pool_type, std::uint32_t flags,
                        const WinBioUnitId* unit_array, std::size_t unit_count,
                        const WinBioGuid* database_id, WinBioSessionHandle* handle) {
    if (factor != kWinBioTypeFingerprint || pool_type != kWinBioPoolPrivate ||
        flags != kWinBioFlagDefault || unit_array == nullptr || unit_count != 1 ||
        unit_array[0] == 0 || database_id == nullptr || handle == nullptr) {
        return kEInvalidArg;
    }
    auto session = std::make_shared<Session>(unit_array[0], uuid_from_guid(*database_id));
    Port& p = port();
    std::lock_guard lock(p.mutex);
    if (!p.parts.main_thread || !p.parts.desktop) {
        return kFprintUnavailable;
    }
    if (p.next_handle == 0) {
        p.next_handle = 1;
    }
    const WinBioSessionHandle opened = p.next_handle++;
    p.sessions[opened] = std::move(session);
    *handle = opened;
    return kSOk;
}

HResult fp_close_session(WinBioSessionHandle handle) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(port().mutex);
        auto it = port().sessions.find(handle);
        if (it == port().sessions.end()) {
            return kEHandle;
        }
        session = std::move(it->second);
        port().sessions.erase(it);
    }
    cancel_session(*session);
    (void)post_job(session->unit, discard_job(session));
    (void)post_job(session->unit, close_job(session));
    return kSOk;
}

HResult fp_enroll_discard(WinBioSessionHandle handle) {
    auto session = find_session(handle);
    if (!session) {
        return kEHandle;
    }
    bool running = false;
    {
        std::lock_guard lock(session->mutex);
        running = session->staging && !session->finished;
        session->enrolling = false;
        session->ready = false;
    }
    if (running) {
        cancel_session(*session);
    }
    (void)post_job(session->unit, discard_job(session));
    return kSOk;
}

HResult fp_cancel(WinBioSessionHandle handle) {
    auto session = find_session(handle);
    if (!session) {
        return kEHandle;
    }
    cancel_session(*session);
    return kSOk;
}

HResult fp_enum_biometric_units(std::uint32_t factor, WinBioUnitSchema** array,
                                std::size_t* count) {
    if (array == nullptr || count == nullptr) {
        return kEInvalidArg;
    }
    *array = nullptr;
    *count = 0;
    if (factor != kWinBioTypeFingerprint) {
        return kEInvalidArg;
    }
    auto main = main_thread();
    if (!main || main->is_current()) {
        return kFprintUnavailable;
    }
    auto listed = core::call_on_main<std::vector<WinBioUnitSchema>>(
        *main, [](core::MainReply<std::vector<WinBioUnitSchema>> reply) {
            with_context([reply] {
                std::vector<WinBioUnitSchema> schemas;
                for (const Unit& unit : current_units()) {
                    schemas.push_back(schema_of(unit));
                }
                reply(std::move(schemas));
            });
        });
    if (!listed) {
        return kFprintUnavailable;
    }
    if (listed->empty()) {
        return kSOk;
    }
    auto* records = new WinBioUnitSchema[listed->size()];
    std::copy(listed->begin(), listed->end(), records);
    {
        std::lock_guard lock(port().mutex);
        port().arrays.insert(records);
    }
    *array = records;
    *count = listed->size();
    return kSOk;
}

HResult fp_free(void* address) {
    if (address == nullptr) {
        return kEInvalidArg;
    }
    {
        std::lock_guard lock(port().mutex);
        if (port().arrays.erase(address) == 0) {
            return kEInvalidArg;
        }
    }
    delete[] static_cast<WinBioUnitSchema*>(address);
    return kSOk;
}

HResult fp_identify(WinBioSessionHandle handle, WinBioUnitId* unit_id, WinBioIdentity* identity,
                    WinBioSubFactor* sub_factor, std::uint32_t* reject_detail) {
    if (unit_id == nullptr || identity == nullptr || sub_factor == nullptr ||
        reject_detail == nullptr) {
        return kEInvalidArg;
    }
    auto session = find_session(handle);
    if (!session) {
        return kEHandle;
    }
    auto database = load_database(session->database);
    if (!database) {
        return database.error();
    }
    std::vector<Bytes> prints;
    for (const auto& t : database->templates) {
        prints.push_back(t.print);
    }
    auto match = await_job<Match>(session->unit, [session, prints](core::MainReply<Match> reply) {
        return identify_job(session, prints, false, reply);
    });
    if (!match) {
        return match.error();
    }
    if (match->result < 0) {
        return match->result;
    }
    if (!match->index) {
        return kWinBioNoMatch;
    }
    const auto& found = database->templates[*match->index];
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
    if (!session) {
        return kEHandle;
    }
    if (sub_factor < 1 || sub_factor > 10 || unit_id != session->unit) {
        return kEInvalidArg;
    }
    std::lock_guard lock(session->mutex);
    if (session->enrolling || session->staging) {
        return kEInvalidArg;
    }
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
    if (reject_detail == nullptr) {
        return kEInvalidArg;
    }
    auto session = find_session(handle);
    if (!session) {
        return kEHandle;
    }
    bool checked = false;
    {
        std::lock_guard lock(session->mutex);
        if (!session->enrolling || session->ready) {
            return kEFail;
        }
        checked = session->checked;
    }
    *reject_detail = 0;
    if (!checked) {
        auto database = load_database(session->database);
        if (!database) {
            return database.error();
        }
        std::vector<Bytes> prints;
        for (const auto& t : database->templates) {
            prints.push_back(t.print);
        }
        Match match;
        if (!prints.empty()) {
            auto identified =
                await_job<Match>(session->unit, [session, prints](core::MainReply<Match> reply) {
                    return identify_job(session, prints, true, reply);
                });
            if (!identified) {
                return identified.error();
            }
            match = *identified;
            if (match.result < 0) {
                return match.result;
            }
        }
        std::lock_guard lock(session->mutex);
        session->checked = true;
        session->touched = match.touched;
        if (match.index) {
            session->duplicate_of = database->templates[*match.index].id;
            session->ready = true;
            return kSOk;
        }
        if (match.touched) {
            return kWinBioMoreData;
        }
    }
    bool start = false;
    {
        std::lock_guard lock(session->mutex);
        start = !std::exchange(session->staging, true);
    }
    if (start && !post_job(session->unit, enroll_job(session))) {
        finish_enrollment(*session, kFprintUnavailable);
    }
    std::unique_lock lock(session->mutex);
    const int capture = ++session->stage_captures;
    const int budget = kFprintCaptureBudget - (session->touched ? 1 : 0);
    // One capture per stage (or group of stages), even when the sensor ran ahead of the caller.
    const auto stage_reached = [&] {
        const int total = session->stages_total;
        const int target = stage_target(capture, total, budget);
        return total > 0 && target < total && session->stages_done >= target;
    };
    session->changed.wait(lock, [&] { return session->finished || stage_reached(); });
    if (stage_reached()) {
        return kWinBioMoreData;
    }
    if (session->finish_result < 0) {
        return session->finish_result;
    }
    session->ready = true;
    return kSOk;
}

HResult fp_enroll_commit(WinBioSessionHandle handle, WinBioIdentity* identity,
                         WinBioBool* is_new_template) {
    if (identity == nullptr || is_new_template == nullptr) {
        return kEInvalidArg;
    }
    auto session = find_session(handle);
    if (!session) {
        return kEHandle;
    }
    records::BiometricTemplate made;
    {
        std::lock_guard lock(session->mutex);
        if (!session->enrolling || !session->ready) {
            return kEFail;
        }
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
    if (saved < 0) {
        return saved;
    }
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
    if (!session) {
        return kEHandle;
    }
    if (identity == nullptr || identity->type != kWinBioIdTypeGuid || unit_id != session->unit ||
        sub_factor != kWinBioSubtypeAny) {
        return kEInvalidArg;
    }
    const Uuid id = uuid_from_guid(identity->value.template_guid);
    auto database = load_database(session->database);
    if (!database) {
        return database.error();
    }
    auto found = std::find_if(database->templates.begin(), database->templates.end(),
                              [&](const records::BiometricTemplate& t) { return t.id == id; });
    if (found == database->templates.end()) {
        return kWinBioUnknownIdentity;
    }
    auto deleted = await_job<HResult>(
        session->unit, [session, print = found->print](core::MainReply<HResult> reply) {
            return delete_job(session, print, reply);
        });
    if (!deleted) {
        return deleted.error();
    }
    if (*deleted < 0) {
        return *deleted;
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

}  // namespace

void connect_fprint_port(FprintPortParts parts) {
    std::lock_guard lock(port().mutex);
    port().parts = std::move(parts);
}

const WinBioApi& fprint_winbio() {
    return kFprint;
}

bool fprint_service_usable() {
    auto main = main_thread();
    if (!main || main->is_current()) {
        return false;
    }
    auto usable = core::call_on_main<bool>(*main, [](core::MainReply<bool> reply) {
        with_context([reply] { reply(port().context != nullptr); });
    });
    return usable && *usable;
}

WinBioUnitId fprint_unit_id(std::string_view driver_id, std::size_t ordinal) {
    if (ordinal >= 255) {
        return 0;
    }
    const Sha256 digest = sha256(as_bytes(driver_id));
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
           (std::uint32_t{digest[2]} << 8) | static_cast<std::uint32_t>(ordinal + 1);
}

}  // namespace bv::platform
