// What the reader host link costs per operation: a listing and a match-on-sensor identification
// through the framework port (the running reader host, libfprint's virtual sensor with storage)
// against libfprint in this process, interleaved in one run. The identification is compared two
// ways:
// - with libfprint doing what the port does for it: read the stored prints from the protected
//   record (one print), read the print into libfprint's object, open the reader, identify the
//   finger the sensor is told to scan. The reader's close is timed on neither side (the port's
//   caller does not wait for the host to close it). Port minus this is what the link adds (the
//   hand-offs across the two processes);
// - with libfprint called plainly: the reader open and the print read once, then only identify,
//   as a program that kept libfprint in its own process would. Port minus this is everything the
//   port's way costs an identification (the link, the record read, the open and the close).
// The listing is compared with the same walk over libfprint's running context (what the host
// does for it; port minus this is the link's cost), and with a fresh context's enumeration. The
// wait for the sensor's socket to close between rounds is not timed. Run from the build folder,
// beside the reader host's test variant.
//
// Output: medians in microseconds of each side, the added time per operation (the median of the
// rounds' differences) and the ratio of the medians.
#include <fprint.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/temp_folder.hpp"
#include "platform/winbio/winbio_fprint.hpp"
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

// Writes one command on a connection to the sensor.
void write_command(int fd, const std::string& command) {
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        std::abort();
    ::shutdown(fd, SHUT_WR);
}

// Writes one command to a sensor that listens (its device is open) and answers the connection,
// whose answer is read once the command has run.
int post(const std::string& path, const std::string& command) {
    const int fd = connect_to(path);
    if (fd < 0)
        std::abort();
    write_command(fd, command);
    return fd;
}

void drain(int fd) {
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

// Reads the sensor's answer to its end while this process's libfprint runs (the sensor answers
// from there).
void drain_running(int fd) {
    char buffer[256];
    for (;;) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 0) > 0) {
            if (::read(fd, buffer, sizeof buffer) <= 0)
                break;
            continue;
        }
        g_main_context_iteration(nullptr, FALSE);
    }
    ::close(fd);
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
    write_command(fd, command);
    drain(fd);
}

// Tells the sensor on a thread that lives for the whole run, so that no side pays for starting
// a thread per identification.
class Teller {
  public:
    Teller()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  changed_.wait(lock, [&] { return job_.has_value() || stop_; });
                  if (stop_)
                      return;
                  const auto [path, command] = *job_;
                  lock.unlock();
                  tell(path, command);
                  lock.lock();
                  job_.reset();
                  changed_.notify_all();
              }
          }) {}
    ~Teller() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

    void start(const std::string& path, const std::string& command) {
        std::lock_guard lock(mutex_);
        job_.emplace(path, command);
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !job_.has_value(); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<std::string, std::string>> job_;
    bool stop_ = false;
    std::thread thread_;
};

// Waits until the sensor's device is closed (its socket refuses), running `between` meanwhile.
void wait_closed(
    const std::string& path, const std::function<void()>& between = [] {}) {
    for (int fd; (fd = connect_to(path)) >= 0;) {
        ::close(fd);
        between();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Port and libfprint, median each, and what the port adds per operation: the median of the
// rounds' differences (paired, as the rounds are interleaved).
void report(const char* what, const char* against, const std::vector<double>& port,
            const std::vector<double>& bare) {
    std::vector<double> added;
    for (std::size_t i = 0; i < port.size() && i < bare.size(); ++i)
        added.push_back(port[i] - bare[i]);
    std::printf("%-10s port %8.1f us  %-34s %8.1f us  added %7.1f us per operation  (%.2fx)\n",
                what, median(port), against, median(bare), median(added),
                median(port) / median(bare));
}

struct Port {
    explicit Port(const std::string& sensor) : sensor(sensor) {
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

    // Open a session, identify (the sensor told to scan once the host opened it), close.
    double identify(const std::string& id) {
        const auto started = Clock::now();
        const auto handle = open();
        teller.start(sensor, "SCAN " + id);
        WinBioUnitId unit = 0;
        WinBioIdentity identity;
        WinBioSubFactor finger = 0;
        std::uint32_t reject = 0;
        if (api.identify(handle, &unit, &identity, &finger, &reject) != kSOk)
            std::abort();
        close(handle);
        const double took = Micros(Clock::now() - started).count();
        teller.wait();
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

    records::BiometricDatabase stored() {
        auto held = core::lock_storage(desktop->protected_folder);
        auto loaded = core::load_protected_record(
            *held, *credentials, "biometric-database:" + uuid_from_guid(database).to_string(),
            [](std::string_view text) { return records::read_biometric_database_text(text); });
        if (!loaded || !*loaded || (**loaded).templates.empty())
            std::abort();
        return **loaded;
    }

    const std::string sensor;
    const WinBioApi& api = fprint_winbio();
    Teller teller;
    test::TempFolder root{"bv-fprint-link-bench"};
    std::filesystem::path folder = root.path() / "protected";
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<core::Desktop> desktop;
    WinBioGuid database = guid_from_uuid(uuid_v4());
};

// Runs the default main context until `done`.
void iterate_until(const bool& done) {
    while (!done)
        g_main_context_iteration(g_main_context_default(), TRUE);
}

// One identification on an open device against `gallery`, the sensor told to scan `id`.
void identify_on(FpDevice* device, GPtrArray* gallery, const std::string& sensor,
                 const std::string& id) {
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
    const int told = post(sensor, "SCAN " + id);
    iterate_until(result.done);
    if (result.match == nullptr)
        std::abort();
    g_object_unref(result.match);
    drain_running(told);
}

void open_sync(FpDevice* device) {
    if (!fp_device_open_sync(device, nullptr, nullptr))
        std::abort();
}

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

    ~Bare() {
        if (gallery != nullptr)
            g_ptr_array_unref(gallery);
        g_object_unref(fprint);
    }

    void close() {
        if (!fp_device_close_sync(device, nullptr, nullptr))
            std::abort();
        wait_closed(sensor, [] { g_main_context_iteration(nullptr, FALSE); });
    }

    // Puts the finger on the sensor, and reads its print once for the plain identifications.
    void enroll(const std::string& id, const Bytes& print) {
        open_sync(device);
        drain_running(post(sensor, "INSERT " + id));
        close();
        gallery = g_ptr_array_new_with_free_func(g_object_unref);
        FpPrint* read = fp_print_deserialize(print.data(), print.size(), nullptr);
        if (read == nullptr)
            std::abort();
        g_ptr_array_add(gallery, read);
    }

    // As the port does it: the record read, the print read, open, identify; then the close,
    // which the port's caller does not wait for either.
    double identify_as_port(const std::string& id) {
        const auto started = Clock::now();
        const Bytes stored = load();
        GPtrArray* read = g_ptr_array_new_with_free_func(g_object_unref);
        FpPrint* print = fp_print_deserialize(stored.data(), stored.size(), nullptr);
        if (print == nullptr)
            std::abort();
        g_ptr_array_add(read, print);
        open_sync(device);
        identify_on(device, read, sensor, id);
        g_ptr_array_unref(read);
        const double took = Micros(Clock::now() - started).count();
        close();
        return took;
    }

    // Plainly: only the identification, on the open device against the print read once (the
    // open and the close around it are not timed; a program would keep the device open).
    double identify_plainly(const std::string& id) {
        open_sync(device);
        const auto started = Clock::now();
        identify_on(device, gallery, sensor, id);
        const double took = Micros(Clock::now() - started).count();
        close();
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
        if (devices == nullptr || devices->len == 0)
            std::abort();
        g_object_unref(fresh);
        return Micros(Clock::now() - started).count();
    }

    const std::string sensor;
    FpContext* fprint = nullptr;
    FpDevice* device = nullptr;
    GPtrArray* gallery = nullptr;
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
    bare.load = [&] { return port.stored().templates.front().print; };
    bare.enroll(id, bare.load());

    std::vector<double> port_list, bare_list, fresh_list, port_identify, steps_identify,
        plain_identify;
    for (int i = 0; i < kRounds; ++i) {
        // Interleaved, so that the machine's load falls on every side alike.
        port_list.push_back(port.list());
        bare_list.push_back(bare.list());
        if (i % 10 == 0)
            fresh_list.push_back(Bare::list_fresh());
        port_identify.push_back(port.identify(id));
        steps_identify.push_back(bare.identify_as_port(id));
        plain_identify.push_back(bare.identify_plainly(id));
    }
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    std::printf("%d rounds, interleaved, medians; load average %.1f\n", kRounds, load);
    report("listing", "libfprint (running context's walk)", port_list, bare_list);
    std::printf("%-10s port %8.1f us  %-34s %8.1f us\n", "", median(port_list),
                "libfprint (fresh context)", median(fresh_list));
    report("identify", "libfprint (the port's steps)", port_identify, steps_identify);
    report("", "libfprint (called plainly)", port_identify, plain_identify);
    return 0;
}
