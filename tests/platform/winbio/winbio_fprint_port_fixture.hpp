// The framework port's test fixture: libfprint's virtual sensor with storage
// (virtual_device_storage) driven by the reader host's test variant. Commands go to the sensor's
// socket, one per connection, while its device is open. Every wait ends: an operation that does
// not answer in time is cancelled and fails the test.
#pragma once

#include <fprint.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/glib_main_thread.hpp"
#include "peers/temp_folder.hpp"
#include "platform/winbio/winbio_fprint.hpp"
#include "records/biometric_database.hpp"
#include "util/uuid.hpp"

namespace bv::platform::test_fprint {

using namespace std::chrono_literals;

inline constexpr const char* kDriver = "virtual_device_storage";
inline constexpr const char* kDeviceName =
    "Virtual device with storage and identification for debugging";
// The first 24 bits of SHA-256("virtual_device_storage") are 6b af 9e; the first device of a
// driver ends in 01.
inline constexpr WinBioUnitId kVirtualUnit = 0x6BAF9E01;
inline constexpr auto kPatience = 10s;

// The sensor's socket, the same for the whole process: each reader host inherits the variables
// when it starts. Only libfprint's virtual driver is loaded, so no real reader joins in.
inline const std::string& socket_path() {
    static const std::string path = [] {
        static test::TempFolder folder("bv-fprint");
        const std::string made = (folder.path() / "sensor").string();
        ::setenv("FP_VIRTUAL_DEVICE_STORAGE", made.c_str(), 1);
        ::setenv("FP_DRIVERS_WHITELIST", kDriver, 1);
        return made;
    }();
    return path;
}

// One main loop for the process, as the program has: libfprint's context stays on it.
inline std::shared_ptr<core::MainThread> main_loop() {
    static auto* loop = new test::GlibMainThread;
    return {std::shared_ptr<void>(), loop};
}

inline int connect_sensor() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Sends one command once the sensor listens (its device is open) and returns what it answers.
inline std::string tell(const std::string& command) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int fd = -1;
    while ((fd = connect_sensor()) < 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the sensor never listened for " << command;
            return {};
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(::write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Waits until the device is closed again (its socket refuses).
inline bool sensor_closed() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connect_sensor();
        if (fd < 0) {
            return true;
        }
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class FprintPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)socket_path();
        ASSERT_TRUE(core::prepare_protected_folder(folder));
        connect(core::StorageIo{});
        // A fresh host is a fresh virtual sensor: nothing another test stored is on it.
        end_host();
    }

    void TearDown() override { EXPECT_TRUE(sensor_closed()); }

    void connect(core::StorageIo io, std::function<void(std::function<void()>)> run_thread = {}) {
        desktop = core::make_desktop(
            core::DesktopParts{nullptr, core::ProtectedFolder{folder, io}, nullptr, credentials});
        connect_fprint_port(FprintPortParts{main_loop(), desktop, "brelvanta-reader-host-test",
                                            std::move(run_thread)});
    }

    // A scan id of this test's own, so sensor storage left by another test never matches.
    static std::string finger_id(const std::string& name) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               name;
    }

    // The units a listing answers, or its failure.
    std::expected<std::vector<WinBioUnitId>, HResult> listed() {
        WinBioUnitSchema* array = nullptr;
        std::size_t count = 0;
        const HResult result = api.enum_biometric_units(kWinBioTypeFingerprint, &array, &count);
        if (result != kSOk)
            return std::unexpected(result);
        std::vector<WinBioUnitId> ids;
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back(array[i].unit_id);
        if (array != nullptr) {
            EXPECT_EQ(api.free(array), kSOk);
        }
        return ids;
    }

    WinBioSessionHandle open() {
        WinBioSessionHandle handle = 0;
        EXPECT_EQ(api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault,
                                   &kVirtualUnit, 1, &database, &handle),
                  kSOk);
        return handle;
    }

    // Ends the session as the driver does: discard, then close.
    void close(WinBioSessionHandle handle) {
        EXPECT_EQ(api.enroll_discard(handle), kSOk);
        EXPECT_EQ(api.close_session(handle), kSOk);
        EXPECT_TRUE(sensor_closed());
    }

    // Waits for an operation; one that does not end is cancelled and fails the test.
    template <typename T>
    T settle(std::future<T>& running, WinBioSessionHandle handle) {
        if (running.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "an operation did not end; cancelling it";
            (void)api.cancel(handle);
        }
        return running.get();
    }

    struct Enrollment {
        std::vector<HResult> captures;
        HResult commit = kEFail;
        WinBioIdentity identity;
        WinBioBool is_new = kWinBioFalse;
    };

    // Begins an enrollment of `finger`, takes captures while they ask for more (at most the
    // budget), and commits when one completes it, feeding `commands` to the sensor meanwhile.
    Enrollment enroll(WinBioSessionHandle handle, std::uint8_t finger,
                      const std::vector<std::string>& commands, bool commit = true) {
        auto running = std::async(std::launch::async, [this, handle, finger, commit] {
            Enrollment e;
            if (api.enroll_begin(handle, finger, kVirtualUnit) != kSOk)
                return e;
            for (int i = 0; i < kFprintCaptureBudget; ++i) {
                std::uint32_t reject = 0;
                e.captures.push_back(api.enroll_capture(handle, &reject));
                if (e.captures.back() != kWinBioMoreData)
                    break;
            }
            if (commit && e.captures.back() == kSOk)
                e.commit = api.enroll_commit(handle, &e.identity, &e.is_new);
            return e;
        });
        for (const auto& command : commands)
            (void)tell(command);
        return settle(running, handle);
    }

    // A scan of `name` by a sensor that holds its print. The virtual sensor keeps what it stores
    // in the memory of the host that drives it, where a real one keeps it on the sensor: after a
    // host restart the test puts the print back first.
    std::vector<std::string> stored_scan(const std::string& name) {
        return {"INSERT " + finger_id(name), "SCAN " + finger_id(name)};
    }

    std::vector<std::string> scans(const std::string& name, int count) {
        return std::vector<std::string>(static_cast<std::size_t>(count), "SCAN " + finger_id(name));
    }

    // Enrolls `name` in five scans and answers its template id.
    Uuid enrolled(const std::string& name, std::uint8_t finger = 2) {
        const auto handle = open();
        const auto e = enroll(handle, finger, scans(name, 5));
        close(handle);
        EXPECT_EQ(e.commit, kSOk);
        EXPECT_EQ(e.is_new, kWinBioTrue);
        return uuid_from_guid(e.identity.value.template_guid);
    }

    struct Identified {
        HResult result = kEFail;
        WinBioIdentity identity;
        WinBioUnitId unit = 0;
        WinBioSubFactor finger = 0;
    };

    // Starts an identification on a thread of its own.
    std::future<Identified> start_identify(WinBioSessionHandle handle) {
        return std::async(std::launch::async, [this, handle] {
            Identified i;
            std::uint32_t reject = 0;
            i.result = api.identify(handle, &i.unit, &i.identity, &i.finger, &reject);
            return i;
        });
    }

    Identified identify(const std::vector<std::string>& commands) {
        const auto handle = open();
        auto running = start_identify(handle);
        for (const auto& command : commands)
            (void)tell(command);
        auto answer = settle(running, handle);
        close(handle);
        return answer;
    }

    // The scan ids of this test that the sensor holds, read while an identification waits on it.
    std::vector<std::string> sensor_holds() {
        const auto handle = open();
        auto running = start_identify(handle);
        const std::string listed = tell("LIST");
        EXPECT_EQ(api.cancel(handle), kSOk);
        EXPECT_EQ(settle(running, handle).result, kWinBioCanceled);
        close(handle);
        std::vector<std::string> ids;
        for (std::size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string id = listed.substr(start, end - start);
            if (id.starts_with(finger_id("")))
                ids.push_back(id);
        }
        return ids;
    }

    void save_database(const records::BiometricDatabase& record) {
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_text(
            *held, *credentials, "biometric-database:" + uuid_from_guid(database).to_string(),
            records::write_biometric_database_text(record)));
    }

    // Ends the running reader host, as a crash would, and waits until the port sees it gone.
    static void end_host() {
        const int pid = fprint_host_pid();
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (fprint_host_pid() == pid && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }

    // A copy of `print` that the host's test variant ends on (libfprint "aborting" as it reads
    // it); its own each time, since the port remembers a print that ended a host for good.
    static Bytes ends_the_host(const Bytes& print) {
        FpPrint* read = fp_print_deserialize(print.data(), print.size(), nullptr);
        EXPECT_NE(read, nullptr);
        if (read == nullptr)
            return {};
        fp_print_set_username(read, ("bv-test-ends-the-host-" + uuid_v4().to_string()).c_str());
        guchar* data = nullptr;
        gsize length = 0;
        EXPECT_TRUE(fp_print_serialize(read, &data, &length, nullptr));
        Bytes deadly(data, data + length);
        g_free(data);
        g_object_unref(read);
        return deadly;
    }

    // Deletes the template `id` in a session of its own.
    HResult delete_template(const Uuid& id) {
        WinBioIdentity identity;
        identity.type = kWinBioIdTypeGuid;
        identity.value.template_guid = guid_from_uuid(id);
        const auto handle = open();
        const HResult deleted =
            api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny);
        close(handle);
        return deleted;
    }

    std::optional<records::BiometricDatabase> stored_database() {
        auto held = core::lock_storage(desktop->protected_folder);
        EXPECT_TRUE(held);
        auto loaded = core::load_protected_record(
            *held, *credentials, "biometric-database:" + uuid_from_guid(database).to_string(),
            [](std::string_view text) { return records::read_biometric_database_text(text); });
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::nullopt;
    }

    const WinBioApi& api = fprint_winbio();
    test::TempFolder root{"bv-fprint-port"};
    std::filesystem::path folder = root.path() / "protected";
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<core::Desktop> desktop;
    WinBioGuid database = guid_from_uuid(uuid_v4());
};

}  // namespace bv::platform::test_fprint
