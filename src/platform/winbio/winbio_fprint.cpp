#include "platform/winbio/winbio_fprint.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/storage.hpp"
#include "platform/winbio/winbio_fprint_sessions.hpp"
#include "readerhost/print_form.hpp"
#include "records/biometric_database.hpp"
#include "util/digest.hpp"

namespace bv::platform {
namespace {

using namespace fprint;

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
        (void)host->send(Message{.kind = Kind::close, .session = handle}, Patience::bounded);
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

// Asks the running host (started when there is none) for its devices. Its libfprint context
// follows readers plugged in and unplugged while it runs, so the answer is the present set.
std::expected<std::vector<readerhost::Device>, HResult> list_devices() {
    for (int attempt = 0;; ++attempt) {
        auto host = current_host();
        if (!host)
            return std::unexpected(kFprintUnavailable);
        auto call = host->send(Message{.kind = Kind::list}, Patience::caller);
        std::unique_lock lock(call->mutex);
        const bool answered = call->changed.wait_for(
            lock, kFprintListBound, [&] { return !call->got.empty() || call->gone; });
        std::optional<Message> answer;
        if (!call->got.empty())
            answer = std::move(call->got.front());
        lock.unlock();
        if (!answered) {
            // A host busy with an operation (libfprint matching an image reader's prints holds
            // its loop) is left to it; one that does nothing else and still does not answer is
            // ended. A close or a removal it leaves unanswered makes it busy with nothing: the
            // link ends the host for that within its own bound.
            if (host->operation_running())
                return std::unexpected(kFprintBusy);
            host->kill();
        }
        if (answer && answer->kind == Kind::units)
            return std::move(answer->devices);
        // A host ended for another request it left unanswered says nothing of the readers: the
        // listing asks the next host, once.
        if (attempt == 0 && host->ended_overdue())
            continue;
        // A host that ended, or that did not answer in time and was ended.
        return std::unexpected(kFprintHostEnded);
    }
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
    const core::StorageUse use(session->storage_cancel.get_token());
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
    session->taken = false;
    session->looking_up = false;
    return kSOk;
}

// One touch of the look-up that finds which of the sensor's prints the finger is, after the sensor
// refused it as one it holds: one capture of the enrollment. A touch that matches none of them
// (another finger, or a sensor whose verdict and listing disagree) is a stage the sensor could
// not use: the capture asks for another sample, so the look-up ends within the caller's captures.
HResult look_up_capture(Session& session) {
    const HResult taken = take_sensor_copy(session);
    std::lock_guard lock(session.mutex);
    session.looking_up = taken == kWinBioMoreData;
    if (taken == kWinBioMoreData)
        return kWinBioMoreData;
    if (taken < 0) {
        session.finish_result = taken;
        return taken;
    }
    session.ready = true;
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
    bool looking_up = false;
    {
        std::lock_guard lock(session->mutex);
        if (!session->enrolling || session->ready)
            return kEFail;
        checked = session->checked;
        looking_up = session->looking_up;
    }
    *reject_detail = 0;
    const core::StorageUse use(session->storage_cancel.get_token());
    if (looking_up)
        return look_up_capture(*session);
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
        start_enrollment(session);
    std::unique_lock lock(session->mutex);
    const int capture = ++session->stage_captures;
    const int budget = kFprintCaptureBudget - (session->touched ? 1 : 0);
    // One capture per stage (or group of stages), even when the sensor ran ahead of the caller.
    const auto stage_reached = [&] {
        const int total = session->stages_total;
        const int target = stage_target(capture, total, budget);
        return total > 0 && target < total && session->stages_done >= target;
    };
    // A cancel ends the enrollment in the host, or the link ends a host that does not answer it
    // within its bound; either finishes the enrollment.
    session->changed.wait(lock, [&] { return session->finished || stage_reached(); });
    if (stage_reached())
        return kWinBioMoreData;
    if (session->finish_result == kFprintSensorDuplicate && !session->taken &&
        !session->duplicate_of) {
        // The sensor holds this finger already: for a template of another database (the
        // framework keeps its databases apart), or as a copy left over (a delete that could not
        // tell whether another database names it, a delete killed before the copy went). The
        // new template takes that copy, and nothing is deleted from the sensor.
        lock.unlock();
        return look_up_capture(*session);
    }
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
        made = records::BiometricTemplate{session->template_id, session->finger, session->print,
                                          !session->taken};
    }
    const core::StorageUse use(session->storage_cancel.get_token());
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
    const core::StorageUse use(session->storage_cancel.get_token());
    // The record first, the sensor's copy after: a record that cannot be saved keeps the template
    // and its print (the member still identifies), and a delete never leaves a template without
    // its print. A delete tried again after one that ended between the two completes it.
    const Removal removal = begin_delete(session->database, id);
    if (removal.result < 0)
        return removal.result;
    if (!removal.remove)
        return kSOk;
    const auto key = readerhost::sensor_print_key(removal.print);
    const Sha256 digest = sha256(removal.print);
    std::expected<Message, HResult> deleted = Message{.kind = Kind::done};
    if (!passed_over(digest)) {
        // The host reads the print first and says so: one that ends it counts, as in an
        // identification, so that a print that keeps ending hosts is passed over in the end.
        deleted = ask(*session,
                      Message{.kind = Kind::remove,
                              .session = handle,
                              .unit = session->unit,
                              .print = removal.print},
                      Kind::done, {digest});
    } else if (key) {
        // libfprint is never handed a print passed over: the host finds the sensor's copy by its
        // key among the prints the sensor lists. One not kept on a sensor is only in the record.
        deleted = ask(
            *session,
            Message{.kind = Kind::forget, .session = handle, .unit = session->unit, .key = *key},
            Kind::done);
    }
    if (deleted && deleted->result >= 0) {
        // The record said the copy waits to leave the sensor. Should it keep saying so, the next
        // delete of it asks the sensor again, which has it no more.
        if (key)
            (void)end_delete(session->database, removal, true);
        return kSOk;
    }
    const HResult failed = deleted ? deleted->result : deleted.error();
    // The copy is still on the sensor (a cancel, a host that ended, a sensor that refused): the
    // template comes back in its place and the delete fails as a whole, to be tried again. Only
    // when that cannot be saved either is the copy left waiting, and the delete, done in the
    // record, succeeds (tried again, it takes the copy off). A delete tried again fails as it is.
    if (!removal.gone)
        return failed;
    // Putting the template back keeps the member: a cancel that ended the removal must not also
    // cut short the wait for that save.
    const core::StorageUse put_back;
    return end_delete(session->database, removal, false) < 0 ? kSOk : failed;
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
    // Another storage has a list of its own.
    port().listed.clear();
    port().unlisted.clear();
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

}  // namespace bv::platform