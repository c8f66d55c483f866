// The reader host: libfprint on a main loop of its own, in a process of its own, answering the
// program's requests (readerhost/reader_host_protocol.hpp) on the socket it inherits as fd 3.
// Nothing libfprint does here (a long match, an abort on a print it cannot read) reaches the
// window: the program only reads this socket, and a host that ends fails the one request that
// was running.
//
// A thread reads the requests and hands each to the main loop; everything libfprint is touched
// only there, and answers are written from there. libfprint finds the devices once, at the
// start; a request handled before it has is answered as though they were not there, so requests
// wait until it has. The host ends when the program closes its end or says something it cannot
// read. The operations on prints are reader_host_prints.cpp.
#include <dlfcn.h>
#include <fprint.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/winbio/winbio_fprint_codes.hpp"
#include "readerhost/reader_host_parts.hpp"
#include "readerhost/reader_host_protocol.hpp"

namespace bv::readerhost::host {

using namespace bv::platform;

namespace {

constexpr int kChannel = 3;

}  // namespace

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

namespace {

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

// ---------------------------------------------------------------------------------------------
// State (main loop only).

// A job waiting on its unit's line, with the request it answers.
struct Queued {
    std::shared_ptr<Session> session;
    Kind kind;
    std::uint32_t request;
    Job job;
};

struct Line {
    std::deque<Queued> jobs;
    bool running = false;
};

// Made and enumerated once, before any request is handled.
FpContext* context = nullptr;
std::map<std::uint32_t, std::shared_ptr<Session>> sessions;
std::map<std::uint32_t, Line> lines;
// libfprint's enumeration runs this loop until every device has started, so the requests handed
// over meanwhile would run inside it and find the devices half known (none yet, or some): they
// wait here, in their order, until it has ended.
bool enumerated = false;
std::deque<Message> early;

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
    GPtrArray* devices = fp_context_get_devices(context);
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
    Job job = std::move(line.jobs.front().job);
    line.jobs.pop_front();
    auto finished = std::make_shared<bool>(false);
    job([unit, finished] {
        if (!std::exchange(*finished, true))
            run_line(unit);
    });
}

void enqueue(std::uint32_t unit, Queued queued) {
    Line& line = lines[unit];
    line.jobs.push_back(std::move(queued));
    if (!line.running)
        run_line(unit);
}

// The kind of a request's last answer.
Kind answer_kind(Kind request) {
    switch (request) {
        case Kind::identify:
            return Kind::matched;
        case Kind::enroll:
        case Kind::find:
            return Kind::enrolled;
        default:
            return Kind::done;
    }
}

// Whether the queued job would answer cancelled as it starts, its session being cancelled: an
// identification or an enrollment would, and a removal when the session has not opened its device
// (a removal is not cancelled with the session once it has: discarding an enrollment's print
// comes after its session's cancel).
bool ends_with_its_session(const Queued& queued) {
    switch (queued.kind) {
        case Kind::identify:
        case Kind::enroll:
        case Kind::find:
            return true;
        case Kind::remove:
        case Kind::forget:
            return !queued.session->opened;
        default:
            return false;
    }
}

// Cancels the session: what runs ends cancelled, and its jobs that have not started and would
// end so are answered at once, not after the jobs ahead of them (another session's wait for a
// finger may be one).
void cancel_session(const std::shared_ptr<Session>& session) {
    g_cancellable_cancel(session->cancellable);
    for (auto& [unit, line] : lines) {
        std::erase_if(line.jobs, [&](const Queued& queued) {
            if (queued.session != session || !ends_with_its_session(queued))
                return false;
            const Kind kind = answer_kind(queued.kind);
            send(Message{.kind = kind, .request = queued.request, .result = kWinBioCanceled});
            return true;
        });
    }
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

}  // namespace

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

namespace {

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
            cancel_session(session_of(request.session));
            return;
        case Kind::close: {
            auto found = sessions.find(request.session);
            if (found == sessions.end()) {
                send(Message{.kind = Kind::done, .request = request.request, .result = kSOk});
                return;
            }
            auto session = found->second;
            sessions.erase(found);
            cancel_session(session);
            enqueue(session->unit, Queued{session, Kind::close, request.request,
                                          close_job(session, request.request)});
            return;
        }
        case Kind::identify:
        case Kind::enroll:
        case Kind::remove:
        case Kind::forget:
        case Kind::find: {
            auto session = session_of(request.session);
            if (session->unit != 0 && session->unit != request.unit) {
                send(Message{.kind = answer_kind(request.kind),
                             .request = request.request,
                             .result = kEInvalidArg});
                return;
            }
            session->unit = request.unit;
            const std::uint32_t unit = request.unit;
            Queued queued{session, request.kind, request.request, {}};
            if (request.kind == Kind::identify)
                queued.job = identify_job(session, std::move(request));
            else if (request.kind == Kind::enroll)
                queued.job = enroll_job(session, std::move(request));
            else if (request.kind == Kind::remove)
                queued.job = remove_job(session, std::move(request));
            else if (request.kind == Kind::find)
                queued.job = find_job(session, std::move(request));
            else
                queued.job = forget_job(session, std::move(request));
            enqueue(unit, std::move(queued));
            return;
        }
        default:
            // An answer's kind is not a request: the program is not speaking this protocol.
            std::_Exit(2);
    }
}

gboolean dispatch(gpointer data) {
    auto message = land<Message>(data);
    if (!enumerated)
        early.push_back(std::move(*message));
    else
        handle(std::move(*message));
    return G_SOURCE_REMOVE;
}

// Finds the devices, then handles what arrived meanwhile.
void enumerate() {
    context = fp_context_new();
    fp_context_enumerate(context);
    enumerated = true;
    while (!early.empty()) {
        Message message = std::move(early.front());
        early.pop_front();
        handle(std::move(message));
    }
}

}  // namespace
}  // namespace bv::readerhost::host

int main() {
    using namespace bv::readerhost;
    using namespace bv::readerhost::host;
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
    // The reading thread takes requests from the start, so that the program's writes never wait
    // for the enumeration.
    enumerate();
    g_main_loop_run(loop);
    return 0;
}
