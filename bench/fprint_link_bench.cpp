// What the reader host link costs: a listing and a match-on-sensor identification through the
// framework port (the running reader host, libfprint's virtual sensor with storage) against the
// same through libfprint in this process, side by side in one run, with their ratio. Each
// identification reads the stored prints from the protected record (one print), opens the
// reader, identifies the finger the sensor is told to scan, and closes the reader, on both sides;
// the wait for the sensor's socket to close between rounds is not timed. The listing is compared
// with the same walk over libfprint's running context, and with a fresh context's enumeration. Run
// from the build folder, beside the reader host's test variant.
//
// Output: median and mean of each, in microseconds, and port / libfprint.
#include <fprint.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/temp_folder.hpp"
#include "platform/winbio_fprint.hpp"
#include "records/biometric_database.hpp"
#include "util/uuid.hpp"

namespace {

using namespace bv;
using namespace bv::platform;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kRounds = 200;
constexpr WinBioUnitId kUnit = 0x6BAF9E01;  // the first virtual_device_storage

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Sends one command as soon as the sensor listens (its device is open).
void tell(const std::string& path, const std::string& command) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int fd = -1;
    while ((fd = connect_to(path)) < 0) {
        if (Clock::now() > deadline)
            std::abort();
        std::this_thread::yield();
    }
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        std::abort();
    ::shutdown(fd, SHUT_WR);
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

// Waits until the sensor's device is closed (its socket refuses), running `between` meanwhile.
void wait_closed(
    const std::string& path, const std::function<void()>& between = [] {}) {
    for (int fd; (fd = connect_to(path)) >= 0;) {
        ::close(fd);
        between();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Figures {
    double median;
    double mean;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2],
            std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size()};
}

void report(const char* what, const Figures& port, const Figures& bare) {
    std::printf("%-34s port %9.1f us (mean %9.1f)  libfprint %9.1f us (mean %9.1f)  ratio %.2fx\n",
                what, port.median, port.mean, bare.median, bare.mean, port.median / bare.median);
}

struct Port {
    Port(const std::string& sensor) : sensor(sensor) {
        if (!core::prepare_protected_folder(folder))
            std::abort();
        desktop = core::make_desktop(
            core::DesktopParts{nullptr, core::ProtectedFolder{folder, {}}, nullptr, credentials});
        connect_fprint_port(FprintPortParts{nullptr, desktop, "brelvanta-reader-host-test"});
    }

    WinBioSessionHandle open() {
        WinBioSessionHandle handle = 0;
        if (api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault, &kUnit,
                             1, &database, &handle) != kSOk)
            std::abort();
        return handle;
    }

    void close(WinBioSessionHandle handle) {
        (void)api.enroll_discard(handle);
        (void)api.close_session(handle);
    }

    void enroll(const std::string& id) {
        const auto handle = open();
        auto running = std::async(std::launch::async, [&] {
            HResult last = kEFail;
            if (api.enroll_begin(handle, 2, kUnit) == kSOk) {
                for (int i = 0; i < kFprintCaptureBudget; ++i) {
                    std::uint32_t reject = 0;
                    if ((last = api.enroll_capture(handle, &reject)) != kWinBioMoreData)
                        break;
                }
            }
            WinBioIdentity identity;
            WinBioBool is_new = kWinBioFalse;
            if (last == kSOk)
                last = api.enroll_commit(handle, &identity, &is_new);
            return last;
        });
        for (int i = 0; i < 5; ++i)
            tell(sensor, "SCAN " + id);
        if (running.get() != kSOk)
            std::abort();
        close(handle);
        wait_closed(sensor);
    }

    double identify(const std::string& id) {
        const auto started = Clock::now();
        const auto handle = open();
        auto running = std::async(std::launch::async, [&] {
            WinBioUnitId unit = 0;
            WinBioIdentity identity;
            WinBioSubFactor finger = 0;
            std::uint32_t reject = 0;
            return api.identify(handle, &unit, &identity, &finger, &reject);
        });
        tell(sensor, "SCAN " + id);
        if (running.get() != kSOk)
            std::abort();
        close(handle);
        const double took = Micros(Clock::now() - started).count();
        wait_closed(sensor);
        return took;
    }

    double list() {
        const auto started = Clock::now();
        WinBioUnitSchema* units = nullptr;
        std::size_t count = 0;
        if (api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count) != kSOk || count != 1)
            std::abort();
        (void)api.free(units);
        return Micros(Clock::now() - started).count();
    }

    const std::string sensor;
    const WinBioApi& api = fprint_winbio();
    test::TempFolder root{"bv-fprint-link-bench"};
    std::filesystem::path folder = root.path() / "protected";
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<core::Desktop> desktop;
    WinBioGuid database = guid_from_uuid(uuid_v4());
};

// libfprint in this process, on the default main context, iterated by this thread.
struct Bare {
    explicit Bare(const std::string& sensor) : sensor(sensor) {
        fprint = fp_context_new();
        fp_context_enumerate(fprint);
        GPtrArray* devices = fp_context_get_devices(fprint);
        if (devices == nullptr || devices->len != 1)
            std::abort();
        device = FP_DEVICE(g_ptr_array_index(devices, 0));
    }

    void enroll(const std::string& id) {
        if (!fp_device_open_sync(device, nullptr, nullptr))
            std::abort();
        auto inserting = std::async(std::launch::async, [&] { tell(sensor, "INSERT " + id); });
        while (inserting.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(context, FALSE);
        if (!fp_device_close_sync(device, nullptr, nullptr))
            std::abort();
        wait_closed(sensor, [&] { g_main_context_iteration(context, FALSE); });
    }

    double identify(const std::string& id) {
        const auto started = Clock::now();
        // As the port does: the stored prints come from the protected record each time.
        const Bytes stored = load();
        GPtrArray* gallery = g_ptr_array_new_with_free_func(g_object_unref);
        FpPrint* print = fp_print_deserialize(stored.data(), stored.size(), nullptr);
        if (print == nullptr)
            std::abort();
        g_ptr_array_add(gallery, print);
        if (!fp_device_open_sync(device, nullptr, nullptr))
            std::abort();
        struct Result {
            bool done = false;
            FpPrint* match = nullptr;
        } result;
        fp_device_identify(
            device, gallery, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Result*>(data);
                fp_device_identify_finish(FP_DEVICE(source), res, &r->match, nullptr, nullptr);
                r->done = true;
            },
            &result);
        auto sending = std::async(std::launch::async, [&] { tell(sensor, "SCAN " + id); });
        while (!result.done)
            g_main_context_iteration(context, TRUE);
        sending.get();
        if (result.match == nullptr)
            std::abort();
        g_object_unref(result.match);
        g_ptr_array_unref(gallery);
        if (!fp_device_close_sync(device, nullptr, nullptr))
            std::abort();
        const double took = Micros(Clock::now() - started).count();
        wait_closed(sensor, [&] { g_main_context_iteration(context, FALSE); });
        return took;
    }

    // What the host does for a listing on its running context.
    double list() {
        const auto started = Clock::now();
        GPtrArray* devices = fp_context_get_devices(fprint);
        std::size_t named = 0;
        for (guint i = 0; i < devices->len; ++i) {
            auto* d = FP_DEVICE(g_ptr_array_index(devices, i));
            named += std::string(fp_device_get_name(d)).size() +
                     std::string(fp_device_get_driver(d)).size() +
                     (fp_device_has_feature(d, FP_DEVICE_FEATURE_IDENTIFY) ? 1 : 0);
        }
        if (named == 0)
            std::abort();
        return Micros(Clock::now() - started).count();
    }

    // A fresh context's enumeration: what listing costs in a process without a running context.
    static double list_fresh() {
        const auto started = Clock::now();
        FpContext* fresh = fp_context_new();
        fp_context_enumerate(fresh);
        GPtrArray* devices = fp_context_get_devices(fresh);
        if (devices == nullptr || devices->len != 1)
            std::abort();
        g_object_unref(fresh);
        return Micros(Clock::now() - started).count();
    }

    const std::string sensor;
    GMainContext* context = g_main_context_default();
    FpContext* fprint = nullptr;
    FpDevice* device = nullptr;
    std::function<Bytes()> load;
};

}  // namespace

int main() {
    // The wait for the in-process sensor to close knocks on its socket; its complaints are noise.
    g_log_set_handler(
        "libfprint-virtual_device", G_LOG_LEVEL_WARNING,
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    test::TempFolder sockets{"bv-fprint-link-sensors"};
    const std::string host_sensor = (sockets.path() / "host").string();
    const std::string bare_sensor = (sockets.path() / "bare").string();
    ::setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage", 1);
    // The host inherits the variable when it starts (at the first listing, below).
    ::setenv("FP_VIRTUAL_DEVICE_STORAGE", host_sensor.c_str(), 1);
    Port port(host_sensor);
    (void)port.list();
    ::setenv("FP_VIRTUAL_DEVICE_STORAGE", bare_sensor.c_str(), 1);
    Bare bare(bare_sensor);

    const std::string id = "bench-finger";
    port.enroll(id);
    bare.load = [&] {
        auto held = core::lock_storage(port.desktop->protected_folder);
        auto loaded = core::load_protected_record(
            *held, *port.credentials,
            "biometric-database:" + uuid_from_guid(port.database).to_string(),
            [](std::string_view text) { return records::read_biometric_database_text(text); });
        if (!loaded || !*loaded || (**loaded).templates.empty())
            std::abort();
        return (**loaded).templates.front().print;
    };
    bare.enroll(id);

    std::vector<double> port_list, bare_list, fresh_list, port_identify, bare_identify;
    for (int i = 0; i < kRounds; ++i) {
        // Interleaved, so that the machine's load falls on both alike.
        port_list.push_back(port.list());
        bare_list.push_back(bare.list());
        if (i % 10 == 0)
            fresh_list.push_back(Bare::list_fresh());
        port_identify.push_back(port.identify(id));
        bare_identify.push_back(bare.identify(id));
    }
    std::printf("%d rounds, interleaved\n", kRounds);
    report("listing (running host / context)", figures(port_list), figures(bare_list));
    report("listing (libfprint: fresh context)", figures(port_list), figures(fresh_list));
    report("identify, match on sensor, 1 print", figures(port_identify), figures(bare_identify));
    return 0;
}
