// The libfprint port's work on the main loop: libfprint's context and its units, a line of jobs
// for each unit, and the jobs that open, identify, enroll, delete and close on a device.
#include "platform/winbio_fprint_internals.hpp"

#include <fprint.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/utf8.hpp"

namespace bv::platform::detail {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

void enqueue(WinBioUnitId unit, Job job) {
    Line& line = port().lines[unit];
    line.jobs.push_back(std::move(job));
    if (!line.running) {
        run_line(unit);
    }
}

namespace {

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

}  // namespace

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

void finish_enrollment(Session& session, HResult result, Bytes print) {
    std::lock_guard lock(session.mutex);
    if (session.finished) {
        return;
    }
    session.finished = true;
    session.finish_result = result;
    session.print = std::move(print);
    session.changed.notify_all();
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

void on_closed(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Opening>(data);
    GError* error = nullptr;
    if (!fp_device_close_finish(FP_DEVICE(source), result, &error)) {
        g_clear_error(&error);
    }
    call->then(kSOk);
}

}  // namespace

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

}  // namespace bv::platform::detail
