// The reader host: libfprint on a main loop of its own, in a process of its own, answering the
// program's requests (readerhost/reader_host_protocol.hpp) on the socket it inherits as fd 3.
// Nothing libfprint does here (a long match, an abort on a print it cannot read) reaches the
// window: the program only reads this socket, and a host that ends fails the one request that
// was running.
//
// A thread reads the requests and hands each to the main loop; everything libfprint is touched
// only there, and answers are written from there. The host ends when the program closes its end
// or says something it cannot read.
#include <dlfcn.h>
#include <fprint.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/winbio_fprint_codes.hpp"
#include "readerhost/print_form.hpp"
#include "readerhost/reader_host_protocol.hpp"

namespace {

using namespace bv::readerhost;
using namespace bv::platform;

constexpr int kChannel = 3;

void send(const Message& message) {
    if (!write_frame(kChannel, message))
        std::_Exit(0);  // the program is gone
}

HResult hresult_of(const GError* error) {
    if (error == nullptr)
        return kEFail;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return kWinBioCanceled;
    if (error->domain == FP_DEVICE_RETRY)
        return kWinBioBadCapture;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED))
        return kFprintAccessDenied;
    // libfprint passes the USB library's refusal on: "Access denied (insufficient permissions)".
    if (std::strcmp(g_quark_to_string(error->domain), "g-usb-device-error-quark") == 0 &&
        error->message != nullptr && std::strstr(error->message, "Access denied") != nullptr)
        return kFprintAccessDenied;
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
            case FP_DEVICE_ERROR_TOO_HOT:
                return kFprintTooHot;
            default:
                break;
        }
    }
    return kEFail;
}

std::string text_of(const char* text) {
    if (text == nullptr)
        return {};
    gchar* valid = g_utf8_make_valid(text, -1);
    std::string out(valid);
    g_free(valid);
    std::erase(out, '\0');
    if (out.size() > kTextMax)
        out.resize(kTextMax);
    // A cut inside a character would not be UTF-8 any more: drop the partial character.
    while (!out.empty() && !g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr))
        out.pop_back();
    return out;
}

bool removed(FpDevice* device) {
    gboolean gone = FALSE;
    g_object_get(device, "removed", &gone, nullptr);
    return gone;
}

// A string property of the device, when its class has one.
std::string string_property(FpDevice* device, const char* name) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), name) == nullptr)
        return {};
    gchar* value = nullptr;
    g_object_get(device, name, &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

// Whether this user may open the device: its USB node (or the SPI or hidraw node its driver
// uses) must be readable and writable. A device with no node of its own (a virtual one) is.
bool openable(FpDevice* device) {
    std::vector<std::string> nodes;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "fpi-usb-device") != nullptr) {
        GObject* usb = nullptr;
        g_object_get(device, "fpi-usb-device", &usb, nullptr);
        if (usb != nullptr) {
            // libfprint's USB library is loaded with it; its two getters give the node's name.
            using Getter = guint8 (*)(gpointer);
            auto bus = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "g_usb_device_get_bus"));
            auto address =
                reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "g_usb_device_get_address"));
            if (bus != nullptr && address != nullptr) {
                char node[64];
                std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus(usb), address(usb));
                nodes.emplace_back(node);
            }
            g_object_unref(usb);
        }
    }
    for (const char* name : {"fpi-udev-data-spidev", "fpi-udev-data-hidraw"}) {
        if (std::string node = string_property(device, name); !node.empty())
            nodes.push_back(std::move(node));
    }
    for (const std::string& node : nodes) {
        if (::access(node.c_str(), R_OK | W_OK) != 0)
            return false;
    }
    return true;
}

FpFinger libfprint_finger(std::uint8_t finger) {
    return static_cast<FpFinger>(finger);
}

// ---------------------------------------------------------------------------------------------
// State (main loop only).

struct Session {
    explicit Session(std::uint32_t id) : id(id), cancellable(g_cancellable_new()) {}
    ~Session() {
        g_object_unref(cancellable);
        g_clear_object(&device);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::uint32_t id;
    GCancellable* const cancellable;
    std::uint32_t unit = 0;
    FpDevice* device = nullptr;
    bool opened = false;
};

using Done = std::function<void()>;
using Job = std::function<void(Done)>;

struct Line {
    std::deque<Job> jobs;
    bool running = false;
};

FpContext* context = nullptr;
std::map<std::uint32_t, std::shared_ptr<Session>> sessions;
std::map<std::uint32_t, Line> lines;

FpContext* the_context() {
    if (context == nullptr) {
        context = fp_context_new();
        fp_context_enumerate(context);
    }
    return context;
}

std::shared_ptr<Session> session_of(std::uint32_t id) {
    auto& slot = sessions[id];
    if (!slot)
        slot = std::make_shared<Session>(id);
    return slot;
}

struct Unit {
    FpDevice* device;
    std::uint32_t id;
};

// The present devices with their unit ids: 1 for the first device of a driver in the order of
// the devices' libfprint ids, 2 for the second, and so on.
std::vector<Unit> current_units() {
    std::vector<FpDevice*> present;
    GPtrArray* devices = fp_context_get_devices(the_context());
    for (guint i = 0; devices != nullptr && i < devices->len; ++i) {
        auto* device = static_cast<FpDevice*>(g_ptr_array_index(devices, i));
        if (!removed(device))
            present.push_back(device);
    }
    const auto text = [](const char* t) { return std::string(t ? t : ""); };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < present.size(); ++i) {
        const std::string driver = text(fp_device_get_driver(present[i]));
        const std::string id = text(fp_device_get_device_id(present[i]));
        std::size_t ordinal = 0;
        for (std::size_t j = 0; j < present.size(); ++j) {
            if (j == i || text(fp_device_get_driver(present[j])) != driver)
                continue;
            const std::string other = text(fp_device_get_device_id(present[j]));
            if (other < id || (other == id && j < i))
                ++ordinal;
        }
        if (const std::uint32_t unit = unit_id_of(driver, ordinal); unit != 0)
            units.push_back(Unit{present[i], unit});
    }
    return units;
}

void run_line(std::uint32_t unit) {
    Line& line = lines[unit];
    if (line.jobs.empty()) {
        line.running = false;
        return;
    }
    line.running = true;
    Job job = std::move(line.jobs.front());
    line.jobs.pop_front();
    auto finished = std::make_shared<bool>(false);
    job([unit, finished] {
        if (!std::exchange(*finished, true))
            run_line(unit);
    });
}

void enqueue(std::uint32_t unit, Job job) {
    Line& line = lines[unit];
    line.jobs.push_back(std::move(job));
    if (!line.running)
        run_line(unit);
}

template <typename T>
T* ride(T value) {
    return new T(std::move(value));
}

template <typename T>
std::unique_ptr<T> land(gpointer data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
}

// ---------------------------------------------------------------------------------------------
// Open and close.

struct Opening {
    std::shared_ptr<Session> session;
    std::function<void(HResult)> then;
};

void on_closed_quietly(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Opening>(data);
    GError* error = nullptr;
    if (!fp_device_close_finish(FP_DEVICE(source), result, &error))
        g_clear_error(&error);
    if (call->then)
        call->then(kSOk);
}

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
    // libfprint may report a cancelled open while leaving the device open: close it, so the
    // next operation finds it free, and only then answer.
    if (fp_device_is_open(FP_DEVICE(source))) {
        auto then = std::move(call->then);
        fp_device_close(FP_DEVICE(source), nullptr, on_closed_quietly,
                        ride(Opening{call->session, [then, failed](HResult) { then(failed); }}));
        return;
    }
    call->then(failed);
}

void open_device(const std::shared_ptr<Session>& session, std::function<void(HResult)> then) {
    if (session->opened) {
        then(kSOk);
        return;
    }
    if (g_cancellable_is_cancelled(session->cancellable)) {
        then(kWinBioCanceled);
        return;
    }
    FpDevice* device = nullptr;
    for (const Unit& unit : current_units()) {
        if (unit.id == session->unit)
            device = unit.device;
    }
    if (device == nullptr) {
        then(kFprintDeviceGone);
        return;
    }
    if (!fp_device_has_feature(device, FP_DEVICE_FEATURE_IDENTIFY)) {
        then(kFprintNotSupported);
        return;
    }
    if (!openable(device)) {
        then(kFprintAccessDenied);
        return;
    }
    if (session->device == nullptr)
        session->device = FP_DEVICE(g_object_ref(device));
    fp_device_open(session->device, session->cancellable, on_opened,
                   ride(Opening{session, std::move(then)}));
#ifdef BV_TEST_HOOKS
    // A slow reader's open, as the tests ask for it: the loop is held while the open runs, so
    // a cancel sent meanwhile lands during the open.
    if (const char* hold = std::getenv("BV_TEST_HOST_HOLD_OPEN_MS"))
        g_usleep(static_cast<gulong>(std::atoi(hold)) * 1000);
#endif
}

Job close_job(std::shared_ptr<Session> session, std::uint32_t request) {
    return [session, request](Done done) {
        auto release = [session, request, done](HResult) {
            session->opened = false;
            g_clear_object(&session->device);
            send(Message{.kind = Kind::done, .request = request, .result = kSOk});
            done();
        };
        if (!session->opened) {
            release(kSOk);
            return;
        }
        fp_device_close(session->device, nullptr, on_closed_quietly,
                        ride(Opening{session, release}));
    };
}

// ---------------------------------------------------------------------------------------------
// Identify.

// A stored print as libfprint's object, owned by the caller; none when its form is not the one
// libfprint writes or libfprint refuses it.
FpPrint* print_of(const Bytes& bytes) {
    if (!print_form_ok(bytes))
        return nullptr;
    GError* error = nullptr;
    FpPrint* print = fp_print_deserialize(bytes.data(), bytes.size(), &error);
    if (print == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
#ifdef BV_TEST_HOOKS
    // The tests' stand-in for a host killed from outside while it reads a print: once for each
    // time the tests create the named file.
    if (const char* once = std::getenv("BV_TEST_HOST_KILLED_READING");
        once != nullptr && ::unlink(once) == 0)
        ::raise(SIGKILL);
    // The tests' stand-in for a print libfprint cannot survive although its form is sound.
    if (const char* user = fp_print_get_username(print);
        user != nullptr && std::string_view(user).starts_with("bv-test-ends-the-host"))
        std::abort();
#endif
    if (g_object_is_floating(print))
        g_object_ref_sink(print);
    return print;
}

struct Identifying {
    std::uint32_t request;
    Done done;
    GPtrArray* gallery;
    std::vector<std::uint32_t> places;
    bool again;
    std::shared_ptr<Session> session;
};

void on_identified(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Identifying>(data);
    FpPrint* match = nullptr;
    FpPrint* scanned = nullptr;
    GError* error = nullptr;
    Message answer{.kind = Kind::matched, .request = call->request, .touched = true};
    if (!fp_device_identify_finish(FP_DEVICE(source), result, &match, &scanned, &error)) {
        // The enrollment's duplicate check asks for the finger again at once, as a stage does
        // (the sensor goes on scanning).
        // libfprint ends the finished action only after this callback: the next one starts
        // from the loop.
        if (call->again && error->domain == FP_DEVICE_RETRY) {
            g_clear_error(&error);
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* again = static_cast<Identifying*>(data);
                    fp_device_identify(again->session->device, again->gallery,
                                       again->session->cancellable, nullptr, nullptr, nullptr,
                                       on_identified, again);
                    return G_SOURCE_REMOVE;
                },
                call.release());
            return;
        }
        answer.result = hresult_of(error);
        g_clear_error(&error);
    } else if (match != nullptr) {
        for (guint i = 0; i < call->gallery->len; ++i) {
            auto* candidate = static_cast<FpPrint*>(g_ptr_array_index(call->gallery, i));
            if (candidate == match || fp_print_equal(candidate, match)) {
                answer.match = call->places[i];
                break;
            }
        }
    }
    g_clear_object(&match);
    g_clear_object(&scanned);
    g_ptr_array_unref(call->gallery);
    send(answer);
    call->done();
}

Job identify_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::matched, .request = request.request, .result = opened});
                done();
                return;
            }
            auto call = std::make_unique<Identifying>(
                Identifying{request.request,
                            done,
                            g_ptr_array_new_with_free_func(g_object_unref),
                            {},
                            request.skip_when_none,
                            session});
            for (std::size_t i = 0; i < request.prints.size(); ++i) {
                // Said before libfprint reads the print: should that end this process, the
                // program knows which print did.
                send(Message{.kind = Kind::reading,
                             .request = request.request,
                             .index = static_cast<std::uint32_t>(i)});
                FpPrint* print = print_of(request.prints[i]);
                if (print == nullptr)
                    continue;
                if (!fp_print_compatible(print, session->device)) {
                    g_object_unref(print);
                    continue;
                }
                g_ptr_array_add(call->gallery, print);
                call->places.push_back(static_cast<std::uint32_t>(i));
            }
            send(Message{.kind = Kind::reading,
                         .request = request.request,
                         .index = static_cast<std::uint32_t>(request.prints.size())});
            if (request.skip_when_none && call->gallery->len == 0) {
                g_ptr_array_unref(call->gallery);
                send(Message{.kind = Kind::matched, .request = request.request});
                done();
                return;
            }
            GPtrArray* gallery = call->gallery;
            fp_device_identify(session->device, gallery, session->cancellable, nullptr, nullptr,
                               nullptr, on_identified, call.release());
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Enroll.

struct Enrolling {
    std::uint32_t request;
    Done done;
};

void on_stage(FpDevice* device, gint completed, FpPrint*, gpointer data, GError* error) {
    // A stage libfprint asks to repeat (`error` set) is simply taken again.
    if (error != nullptr)
        return;
    const gint total = fp_device_get_nr_enroll_stages(device);
    if (total < 1 || total > kStagesMax || completed < 0 || completed > total)
        return;
    send(Message{.kind = Kind::stage,
                 .request = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data)),
                 .stages_done = completed,
                 .stages_total = total});
}

void on_enrolled(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Enrolling>(data);
    GError* error = nullptr;
    FpPrint* print = fp_device_enroll_finish(FP_DEVICE(source), result, &error);
    Message answer{.kind = Kind::enrolled, .request = call->request};
    if (print == nullptr) {
        answer.result = hresult_of(error);
        if (answer.result >= 0)
            answer.result = kEFail;
        g_clear_error(&error);
    } else {
        guchar* bytes = nullptr;
        gsize length = 0;
        if (!fp_print_serialize(print, &bytes, &length, &error) || length == 0 ||
            length > kPrintMax) {
            g_clear_error(&error);
            answer.result = kEFail;
        } else {
            answer.print.assign(bytes, bytes + length);
        }
        g_free(bytes);
        g_object_unref(print);
    }
    send(answer);
    call->done();
}

Job enroll_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::enrolled, .request = request.request, .result = opened});
                done();
                return;
            }
            const gint total = fp_device_get_nr_enroll_stages(session->device);
            if (total >= 1 && total <= kStagesMax)
                send(Message{.kind = Kind::stage,
                             .request = request.request,
                             .stages_done = 0,
                             .stages_total = total});
            FpPrint* form = fp_print_new(session->device);
            fp_print_set_finger(form, libfprint_finger(request.finger));
            fp_print_set_username(form, request.name.c_str());
            GDate* today = g_date_new();
            g_date_set_time_t(today, std::time(nullptr));
            fp_print_set_enroll_date(form, today);
            g_date_free(today);
            fp_device_enroll(session->device, form, session->cancellable, on_stage,
                             GUINT_TO_POINTER(request.request), nullptr, on_enrolled,
                             ride(Enrolling{request.request, done}));
        });
    };
}

// ---------------------------------------------------------------------------------------------
// Remove.

struct Deleting {
    std::uint32_t request;
    Done done;
    FpPrint* print;
};

void on_deleted(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Deleting>(data);
    GError* error = nullptr;
    HResult answer = kSOk;
    if (!fp_device_delete_print_finish(FP_DEVICE(source), result, &error)) {
        // A print the sensor no longer has is as good as deleted.
        if (!g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_DATA_NOT_FOUND))
            answer = hresult_of(error);
        g_clear_error(&error);
    }
    g_object_unref(call->print);
    send(Message{.kind = Kind::done, .request = call->request, .result = answer});
    call->done();
}

Job remove_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::done, .request = request.request, .result = opened});
                done();
                return;
            }
            // Said before libfprint reads the print, as an identification says it: a print
            // that ends the host here is known by what it did.
            send(Message{.kind = Kind::reading, .request = request.request, .index = 0});
            FpPrint* print = print_of(request.print);
            send(Message{.kind = Kind::reading, .request = request.request, .index = 1});
            if (print == nullptr || !fp_print_get_device_stored(print) ||
                !fp_print_compatible(print, session->device)) {
                if (print != nullptr)
                    g_object_unref(print);
                send(Message{.kind = Kind::done, .request = request.request, .result = kSOk});
                done();
                return;
            }
            // A removal is not cancelled with the session: discarding an enrollment runs after
            // the session was cancelled for good.
            fp_device_delete_print(session->device, print, nullptr, on_deleted,
                                   ride(Deleting{request.request, done, print}));
        });
    };
}

// Forget: the sensor's copy of a print the program no longer hands to libfprint, found among
// the prints the sensor lists (libfprint reads those from the sensor) by its key, compared by
// GLib alone.

struct Forgetting {
    std::uint32_t request;
    Done done;
    std::shared_ptr<Session> session;
    Bytes key;
};

// The key of a print the sensor listed; none when it has no raw form.
std::optional<Bytes> key_of_listed(FpPrint* print) {
    guchar* bytes = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!fp_print_serialize(print, &bytes, &length, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    auto key = raw_print_key(std::span<const std::uint8_t>(bytes, length));
    g_free(bytes);
    return key;
}

void on_listed(GObject* source, GAsyncResult* result, gpointer data) {
    auto call = land<Forgetting>(data);
    GError* error = nullptr;
    GPtrArray* listed = fp_device_list_prints_finish(FP_DEVICE(source), result, &error);
    if (listed == nullptr) {
        // A sensor that cannot list its prints has none the program could reach by a key.
        const HResult failed =
            g_error_matches(error, FP_DEVICE_ERROR, FP_DEVICE_ERROR_NOT_SUPPORTED)
                ? kSOk
                : hresult_of(error);
        g_clear_error(&error);
        send(Message{.kind = Kind::done, .request = call->request, .result = failed});
        call->done();
        return;
    }
    FpPrint* found = nullptr;
    for (guint i = 0; i < listed->len && found == nullptr; ++i) {
        auto* print = static_cast<FpPrint*>(g_ptr_array_index(listed, i));
        if (key_of_listed(print) == call->key)
            found = FP_PRINT(g_object_ref(print));
    }
    g_ptr_array_unref(listed);
    if (found == nullptr) {
        // Not on this sensor (any more): as good as deleted.
        send(Message{.kind = Kind::done, .request = call->request, .result = kSOk});
        call->done();
        return;
    }
    fp_device_delete_print(call->session->device, found, nullptr, on_deleted,
                           ride(Deleting{call->request, call->done, found}));
}

Job forget_job(std::shared_ptr<Session> session, Message request) {
    return [session, request = std::move(request)](Done done) {
        open_device(session, [session, request, done](HResult opened) {
            if (opened < 0) {
                send(Message{.kind = Kind::done, .request = request.request, .result = opened});
                done();
                return;
            }
            if (!fp_device_has_feature(session->device, FP_DEVICE_FEATURE_STORAGE_LIST) ||
                !fp_device_has_feature(session->device, FP_DEVICE_FEATURE_STORAGE_DELETE)) {
                send(Message{.kind = Kind::done, .request = request.request, .result = kSOk});
                done();
                return;
            }
            // Not cancelled with the session, as a removal is not.
            fp_device_list_prints(session->device, nullptr, on_listed,
                                  ride(Forgetting{request.request, done, session, request.key}));
        });
    };
}

// ---------------------------------------------------------------------------------------------

void list(const Message& request) {
#ifdef BV_TEST_HOOKS
    // The tests' stand-in for a host that ends while it lists: once for each time the tests
    // create the named file.
    if (const char* once = std::getenv("BV_TEST_HOST_ENDS_LISTING");
        once != nullptr && ::unlink(once) == 0)
        ::raise(SIGKILL);
#endif
    Message answer{.kind = Kind::units, .request = request.request};
    for (const Unit& unit : current_units()) {
        if (answer.devices.size() >= kUnitsMax)
            break;
        answer.devices.push_back(Device{
            .unit = unit.id,
            .driver = text_of(fp_device_get_driver(unit.device)),
            .device_id = text_of(fp_device_get_device_id(unit.device)),
            .name = text_of(fp_device_get_name(unit.device)),
            .identifies = fp_device_has_feature(unit.device, FP_DEVICE_FEATURE_IDENTIFY) != 0,
            .openable = openable(unit.device),
        });
    }
    send(answer);
}

void handle(Message request) {
    switch (request.kind) {
        case Kind::list:
            list(request);
            return;
        case Kind::cancel:
            g_cancellable_cancel(session_of(request.session)->cancellable);
            return;
        case Kind::close: {
            auto found = sessions.find(request.session);
            if (found == sessions.end()) {
                send(Message{.kind = Kind::done, .request = request.request, .result = kSOk});
                return;
            }
            auto session = found->second;
            sessions.erase(found);
            g_cancellable_cancel(session->cancellable);
            enqueue(session->unit, close_job(session, request.request));
            return;
        }
        case Kind::identify:
        case Kind::enroll:
        case Kind::remove:
        case Kind::forget: {
            auto session = session_of(request.session);
            if (session->unit != 0 && session->unit != request.unit) {
                send(Message{.kind = request.kind == Kind::identify ? Kind::matched
                                     : request.kind == Kind::enroll ? Kind::enrolled
                                                                    : Kind::done,
                             .request = request.request,
                             .result = kEInvalidArg});
                return;
            }
            session->unit = request.unit;
            const std::uint32_t unit = request.unit;
            if (request.kind == Kind::identify)
                enqueue(unit, identify_job(session, std::move(request)));
            else if (request.kind == Kind::enroll)
                enqueue(unit, enroll_job(session, std::move(request)));
            else if (request.kind == Kind::remove)
                enqueue(unit, remove_job(session, std::move(request)));
            else
                enqueue(unit, forget_job(session, std::move(request)));
            return;
        }
        default:
            // An answer's kind is not a request: the program is not speaking this protocol.
            std::_Exit(2);
    }
}

gboolean dispatch(gpointer data) {
    auto message = land<Message>(data);
    handle(std::move(*message));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    GMainContext* main_context = g_main_context_default();
    // The main loop's thread owns the context before the reading thread starts: otherwise the
    // reading thread's first hand-over could acquire the free context and run the request, and
    // libfprint with it, on the reading thread.
    if (!g_main_context_acquire(main_context))
        return 2;
    GMainLoop* loop = g_main_loop_new(main_context, FALSE);
    std::thread reader([main_context] {
        for (;;) {
            auto message = read_frame(kChannel);
            if (!message || !*message)
                std::_Exit(message ? 0 : 2);
            g_main_context_invoke(main_context, dispatch, ride(std::move(**message)));
        }
    });
    reader.detach();
    g_main_loop_run(loop);
    return 0;
}
