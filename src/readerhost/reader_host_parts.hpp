// The reader host's parts that its two files share: reader_host.cpp (the process, its devices
// and sessions, opening and closing them, the requests' dispatch) and reader_host_prints.cpp (the
// operations on prints: identify, enroll, remove, forget). Everything here runs on the host's main
// loop only.
#pragma once

#include <fprint.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/winbio/winbio_fprint_codes.hpp"
#include "readerhost/reader_host_protocol.hpp"

namespace bv::readerhost::host {

using platform::HResult;

// Writes one message to the program; the host ends when the program is gone.
void send(const Message& message);

// The framework's result for a libfprint error.
HResult hresult_of(const GError* error);

// A session of the program's, by its handle there.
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

// A value handed through a libfprint callback's user data: ridden there, landed in the callback.
template <typename T>
T* ride(T value) {
    return new T(std::move(value));
}

template <typename T>
std::unique_ptr<T> land(gpointer data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
}

// Opens the session's device, once (the device of its unit among the present ones), and answers
// `then` with the result.
void open_device(const std::shared_ptr<Session>& session, std::function<void(HResult)> then);

// The jobs of the operations on prints, each run on its unit's line (reader_host_prints.cpp).
Job identify_job(std::shared_ptr<Session> session, Message request);
Job enroll_job(std::shared_ptr<Session> session, Message request);
Job remove_job(std::shared_ptr<Session> session, Message request);
Job forget_job(std::shared_ptr<Session> session, Message request);
Job find_job(std::shared_ptr<Session> session, Message request);

}  // namespace bv::readerhost::host
