#include "platform/winbio_fprint.hpp"

#include <fprint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/storage.hpp"
#include "records/biometric_database.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace bv::platform {
namespace {

// A wait for a finger has no limit of its own; this only keeps the clock arithmetic finite.
constexpr std::chrono::milliseconds kUntilAnswered = std::chrono::hours(24 * 365);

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
Port& port() {
    static Port* instance = new Port;
    return *instance;
}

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

HResult hresult_of(const GError* error) {
    if (error == nullptr) {
        return kEFail;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return kWinBioCanceled;
    }
    if (error->domain == FP_DEVICE_RETRY) {
        return kWinBioBadCapture;
    }
    if (error->domain == FP_DEVICE_ERROR) {
        switch (error->code) {
            case FP_DEVICE_ERROR_REMOVED:
                return kFprintDeviceGone;
            case FP_DEVICE_ERROR_BUSY:
            case FP_DEVICE_ERROR_ALREADY_OPEN:
                return kFprintBusy;
            case FP_DEVICE_ERROR_NOT_SUPPORTED:
                return kFprintNotSupported;
            case FP_DEVICE_ERROR_DATA_FULL:
                return kFprintFull;
            case FP_DEVICE_ERROR_DATA_DUPLICATE:
                return kFprintSensorDuplicate;
            default:
                break;
        }
    }
    return kEFail;
}

// The framework numbers fingers right thumb (1) to right little (5), then left thumb (6) to left
// little (10); libfprint numbers the left hand first.
FpFinger libfprint_finger(std::uint8_t position) {
    return static_cast<FpFinger>(position <= 5 ? FP_FINGER_RIGHT_THUMB + (position - 1)
                                               : FP_FINGER_LEFT_THUMB + (position - 6));
}

// ---------------------------------------------------------------------------------------------
// Unit records.

// UTF-8 into a field of UTF-16 code units: ill-formed input becomes U+FFFD; a text that does not
// fit is cut before the first code point that does not, and a NUL follows only a shorter text.
void put_text(char16_t (&field)[kWinBioTextUnits], std::string_view text) {
    std::string valid(text);
    if (!is_valid_utf8(valid)) {
        gchar* made = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
        valid = made;
        g_free(made);
    }
    std::u16string units;
    bool full = false;
    for_each_code_point(valid, [&](char32_t cp) {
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

std::string text_or_empty(const char* text) {
    return text ? std::string(text) : std::string();
}

bool removed(FpDevice* device) {
    gboolean gone = FALSE;
    g_object_get(device, "removed", &gone, nullptr);
    return gone;
}

struct Unit {
    FpDevice* device;
    WinBioUnitId id;
};

// The context's devices that are still present, in its order, with their unit ids (main loop,
// after enumeration).
std::vector<Unit> current_units() {
    std::vector<FpDevice*> present;
    GPtrArray* devices = fp_context_get_devices(port().context);
    for (guint i = 0; devices != nullptr && i < devices->len; ++i) {
        auto* device = static_cast<FpDevice*>(g_ptr_array_index(devices, i));
        if (!removed(device)) {
            present.push_back(device);
        }
    }
    std::vector<Unit> units;
    for (std::size_t i = 0; i < present.size(); ++i) {
        const std::string driver = text_or_empty(fp_device_get_driver(present[i]));
        const std::string id = text_or_empty(fp_device_get_device_id(present[i]));
        std::size_t ordinal = 0;
        for (std::size_t j = 0; j < present.size(); ++j) {
            if (j == i || text_or_empty(fp_device_get_driver(present[j])) != driver) {
                continue;
            }
            const std::string other = text_or_empty(fp_device_get_device_id(present[j]));
            if (other < id || (other == id && j < i)) {
                ++ordinal;
            }
        }
        if (const WinBioUnitId unit = fprint_unit_id(driver, ordinal); unit != 0) {
            units.push_back(Unit{present[i], unit});
        }
    }
    return units;
}

WinBioUnitSchema schema_of(const Unit& unit) {
    WinBioUnitSchema schema;
    const std::string driver = text_or_empty(fp_device_get_driver(unit.device));
    const std::string name = text_or_empty(fp_device_get_name(unit.device));
    schema.unit_id = unit.id;
    schema.pool_type = fp_device_has_feature(unit.device, FP_DEVICE_FEATURE_IDENTIFY)
                           ? kWinBioPoolPrivate
                           : kWinBioPoolSystem;
    schema.biometric_factor = kWinBioTypeFingerprint;
    put_text(schema.device_instance_id,
             driver + ":" + text_or_empty(fp_device_get_device_id(unit.device)));
    put_text(schema.description, driver);
    put_text(schema.manufacturer, name);
    put_text(schema.model, name);
    return schema;
}

// ---------------------------------------------------------------------------------------------
// The main loop's side.

// Runs `then` once libfprint's context exists and has enumerated its devices. Enumeration runs
// this main loop until every device is probed; work that arrives meanwhile waits for it.
void with_context(std::function<void()> then) {
    Port& p = port();
    if (p.context != nullptr && !p.enumerating) {
        then();
        return;
    }
    p.after_enumeration.push_back(std::move(then));
    if (p.enumerating) {
        return;
    }
    p.enumerating = true;
    p.context = fp_context_new();
    fp_context_enumerate(p.context);
    p.enumerating = false;
    auto waiting = std::exchange(p.after_enumeration, {});
    for (auto& run : waiting) {
        run();
    }
}

void run_line(WinBioUnitId unit) {
    Line& line = port().lines[unit];
    if (line.jobs.empty()) {
        line.running = false;
        return;
    }
    line.running = true;
    Job job = std::move(line.jobs.front());
    line.jobs.pop_front();
    auto finished = std::make_shared<bool>(false);
    job([unit, finished] {
        if (!std::exchange(*finished, true)) {
            run_line(unit);
        }
    });
}

void enqueue(WinBioUnitId unit, Job job) {
    Line& line = port().lines[unit];
    line.jobs.push_back(std::move(job));
    if (!line.running) {
        run_line(unit);
    }
}

// Heap data riding a libfprint callback; owned by the callback once it runs.
template <typename T>
T* ride(T value) {
    return new T(std::move(value));
}

template <typename T>
std::unique_ptr<T> land(gpointer data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
}

struct Opening {
    std::shared_ptr<Session> session;
    std::function<void(HResult)> then;
};

void on_opened(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Opening>(data);
    GError* error = nullptr;
    if (fp_device_open_finish(FP_DEVICE(source), result, &error)) {
        call->session->opened = true;
        call->then(kSOk);
        return;
    }
    const HResult failed = hresult_of(error);
    g_error_free(error);
    call->then(failed);
}

// Opens the session's device unless it is open already.
void open_device(const std::shared_ptr<Session>& session, std::function<void(HResult)> then) {
    if (session->opened) {
        then(kSOk);
        return;
    }
    with_context([session, then = std::move(then)]() mutable {
        FpDevice* device = nullptr;
        for (const Unit& unit : current_units()) {
            if (unit.id == session->unit) {
                device = unit.device;
            }
        }
        if (device == nullptr) {
            then(kFprintDeviceGone);
            return;
        }
        if (!fp_device_has_feature(device, FP_DEVICE_FEATURE_IDENTIFY)) {
            then(kFprintNotSupported);
            return;
        }
        if (session->device == nullptr) {
            session->device = FP_DEVICE(g_object_ref(device));
        }
        fp_device_open(session->device, session->cancellable, on_opened,
                       ride(Opening{session, std::move(then)}));
    });
}

// A print from the database as libfprint's object, owned by the caller; none when it does not
// read. libfprint aborts on data of three bytes or fewer rather than refusing it.
FpPrint* print_of(const Bytes& bytes) {
    if (bytes.size() <= 3) {
        return nullptr;
    }
    GError* error = nullptr;
    FpPrint* print = fp_print_deserialize(bytes.data(), bytes.size(), &error);
    if (print == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    if (g_object_is_floating(print)) {
        g_object_ref_sink(print);
    }
    return print;
}

// The answer of an identification.
struct Match {
    HResult result = kSOk;
    // The matched print's place in the list given.
    std::optional<std::size_t> index{};
    // A finger was asked for (false when no print of the list suits the device).
    bool touched = false;
};

struct Identifying {
    std::shared_ptr<Session> session;
    core::MainReply<Match> reply;
    Done done;
    GPtrArray* gallery;
    std::vector<std::size_t> places;
};

void on_identified(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Identifying>(data);
    FpPrint* match = nullptr;
    FpPrint* scanned = nullptr;
    GError* error = nullptr;
    Match answer{.touched = true};
    if (!fp_device_identify_finish(FP_DEVICE(source), result, &match, &scanned, &error)) {
        answer.result = hresult_of(error);
        g_clear_error(&error);
    } else if (match != nullptr) {
        for (guint i = 0; i < call->gallery->len; ++i) {
            auto* candidate = static_cast<FpPrint*>(g_ptr_array_index(call->gallery, i));
            if (candidate == match || fp_print_equal(candidate, match)) {
                answer.index = call->places[i];
                break;
            }
        }
    }
    g_clear_object(&match);
    g_clear_object(&scanned);
    g_ptr_array_unref(call->gallery);
    call->reply(answer);
    call->done();
}

// Identifies against the prints this device can match. With `skip_when_none`, a list with no
// such print answers at once without a touch; otherwise the finger is still asked for and gets
// no match, as the framework does with an empty database.
Job identify_job(std::shared_ptr<Session> session, std::vector<Bytes> prints, bool skip_when_none,
                 core::MainReply<Match> reply) {
    return [session, prints = std::move(prints), skip_when_none, reply](Done done) {
        open_device(session, [session, prints, skip_when_none, reply, done](HResult opened) {
            if (opened < 0) {
                reply(Match{.result = opened});
                done();
                return;
            }
            auto call = std::make_unique<Identifying>(Identifying{
                session, reply, done, g_ptr_array_new_with_free_func(g_object_unref), {}});
            for (std::size_t i = 0; i < prints.size(); ++i) {
                FpPrint* print = print_of(prints[i]);
                if (print == nullptr) {
                    continue;
                }
                if (!fp_print_compatible(print, session->device)) {
                    g_object_unref(print);
                    continue;
                }
                g_ptr_array_add(call->gallery, print);
                call->places.push_back(i);
            }
            if (skip_when_none && call->gallery->len == 0) {
                g_ptr_array_unref(call->gallery);
                reply(Match{});
                done();
                return;
            }
            GPtrArray* gallery = call->gallery;
            fp_device_identify(session->device, gallery, session->cancellable, nullptr, nullptr,
                               nullptr, on_identified, call.release());
        });
    };
}

void finish_enrollment(Session& session, HResult result, Bytes print = {}) {
    std::lock_guard lock(session.mutex);
    if (session.finished) {
        return;
    }
    session.finished = true;
    session.finish_result = result;
    session.print = std::move(print);
    session.changed.notify_all();
}

struct Enrolling {
    std::shared_ptr<Session> session;
    Done done;
    // Finishes the enrollment as unavailable if the main loop drops it unanswered.
    std::shared_ptr<void> guard;
};

void on_stage(FpDevice*, gint completed_stages, FpPrint*, gpointer data, GError* error) {
    // A stage libfprint asks to repeat (`error` set) is simply taken again.
    if (error != nullptr) {
        return;
    }
    auto* session = static_cast<Session*>(data);
    std::lock_guard lock(session->mutex);
    session->stages_done = completed_stages;
    session->changed.notify_all();
}

void on_enrolled(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Enrolling>(data);
    Session& session = *call->session;
    GError* error = nullptr;
    FpPrint* print = fp_device_enroll_finish(FP_DEVICE(source), result, &error);
    if (print == nullptr) {
        finish_enrollment(session, hresult_of(error));
        g_clear_error(&error);
        call->done();
        return;
    }
    // Kept until the session ends, so an enrollment that is not committed can leave the sensor.
    session.enrolled = print;
    guchar* bytes = nullptr;
    gsize length = 0;
    if (!fp_print_serialize(print, &bytes, &length, &error) || length == 0) {
        g_clear_error(&error);
        g_free(bytes);
        finish_enrollment(session, kEFail);
        call->done();
        return;
    }
    finish_enrollment(session, kSOk, Bytes(bytes, bytes + length));
    g_free(bytes);
    call->done();
}

Job enroll_job(std::shared_ptr<Session> session) {
    std::shared_ptr<void> guard(
        nullptr, [session](void*) { finish_enrollment(*session, kFprintUnavailable); });
    return [session, guard](Done done) {
        open_device(session, [session, guard, done](HResult opened) {
            if (opened < 0) {
                finish_enrollment(*session, opened);
                done();
                return;
            }
            std::uint8_t finger = 0;
            std::string username;
            {
                std::lock_guard lock(session->mutex);
                session->stages_total = fp_device_get_nr_enroll_stages(session->device);
                finger = session->finger;
                username = session->template_id.to_string();
                session->changed.notify_all();
            }
            FpPrint* form = fp_print_new(session->device);
            fp_print_set_finger(form, libfprint_finger(finger));
            fp_print_set_username(form, username.c_str());
            GDate* today = g_date_new();
            g_date_set_time_t(today, std::time(nullptr));
            fp_print_set_enroll_date(form, today);
            g_date_free(today);
            fp_device_enroll(session->device, form, session->cancellable, on_stage, session.get(),
                             nullptr, on_enrolled, ride(Enrolling{session, done, guard}));
        });
    };
}

struct Deleting {
    FpPrint* print;
    std::function<void(HResult)> then;
};

void on_deleted(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Deleting>(data);
    GError* error = nullptr;
    HResult answer = kSOk;
    if (!fp_device_delete_print_finish(FP_DEVICE(source), result, &error)) {
        // A print the sensor no longer has is as good as deleted.
        if (!g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_DATA_NOT_FOUND)) {
            answer = hresult_of(error);
        }
        g_clear_error(&error);
    }
    g_object_unref(call->print);
    call->then(answer);
}

// Deletes `print` (taken over) from the sensor when the sensor holds it; `then` gets the result.
void delete_from_sensor(Session& session, FpPrint* print, GCancellable* cancellable,
                        std::function<void(HResult)> then) {
    if (print == nullptr || !session.opened || !fp_print_get_device_stored(print) ||
        !fp_print_compatible(print, session.device)) {
        if (print != nullptr) {
            g_object_unref(print);
        }
        then(kSOk);
        return;
    }
    fp_device_delete_print(session.device, print, cancellable, on_deleted,
                           ride(Deleting{print, std::move(then)}));
}

Job delete_job(std::shared_ptr<Session> session, Bytes bytes, core::MainReply<HResult> reply) {
    return [session, bytes = std::move(bytes), reply](Done done) {
        open_device(session, [session, bytes, reply, done](HResult opened) {
            if (opened < 0) {
                reply(opened);
                done();
                return;
            }
            delete_from_sensor(*session, print_of(bytes), session->cancellable,
                               [reply, done](HResult deleted) {
                                   reply(deleted);
                                   done();
                               });
        });
    };
}

// Takes an enrollment that was not committed off the sensor.
Job discard_job(std::shared_ptr<Session> session) {
    return [session](Done done) {
        FpPrint* print = std::exchange(session->enrolled, nullptr);
        bool keep = false;
        {
            std::lock_guard lock(session->mutex);
            keep = session->committed;
        }
        if (print != nullptr && keep) {
            g_object_unref(print);
            print = nullptr;
        }
        // Never cancelled: the session's own cancellable is cancelled by now.
        delete_from_sensor(*session, print, nullptr, [done](HResult) { done(); });
    };
}

void on_closed(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Opening>(data);
    GError* error = nullptr;
    if (!fp_device_close_finish(FP_DEVICE(source), result, &error)) {
        g_clear_error(&error);
    }
    call->then(kSOk);
}

Job close_job(std::shared_ptr<Session> session) {
    return [session](Done done) {
        auto release = [session, done](HResult) {
            session->opened = false;
            g_clear_object(&session->device);
            done();
        };
        if (!session->opened) {
            release(kSOk);
            return;
        }
        fp_device_close(session->device, nullptr, on_closed, ride(Opening{session, release}));
    };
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
