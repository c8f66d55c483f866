// The framework port over libfprint, against libfprint's virtual sensor with storage
// (virtual_device_storage) in the reader host's test variant: commands go to its socket, one per
// connection, while its device is open. Every wait ends: an operation that does not answer in
// time is cancelled and fails the test.
#include "platform/winbio_fprint.hpp"

#include <fprint.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/glib_main_thread.hpp"
#include "peers/temp_folder.hpp"
#include "platform/winbio_fprint_link.hpp"
#include "records/biometric_database.hpp"
#include "util/uuid.hpp"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDriver = "virtual_device_storage";
constexpr const char* kDeviceName = "Virtual device with storage and identification for debugging";
// The first 24 bits of SHA-256("virtual_device_storage") are 6b af 9e; the first device of a
// driver ends in 01.
constexpr WinBioUnitId kVirtualUnit = 0x6BAF9E01;
constexpr auto kPatience = 10s;

// The sensor's socket, the same for the whole process: each reader host inherits the variables
// when it starts. Only libfprint's virtual driver is loaded, so no real reader joins in.
const std::string& socket_path() {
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
std::shared_ptr<core::MainThread> main_loop() {
    static auto* loop = new test::GlibMainThread;
    return {std::shared_ptr<void>(), loop};
}

int connect_sensor() {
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
std::string tell(const std::string& command) {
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
bool sensor_closed() {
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

    void connect(core::StorageIo io) {
        desktop = core::make_desktop(
            core::DesktopParts{nullptr, core::ProtectedFolder{folder, io}, nullptr, credentials});
        connect_fprint_port(FprintPortParts{main_loop(), desktop, "brelvanta-reader-host-test"});
    }

    // A scan id of this test's own, so sensor storage left by another test never matches.
    static std::string finger_id(const std::string& name) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               name;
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

TEST_F(FprintPortTest, ListsTheSensorAsAPrivatePoolUnitWithAStableId) {
    EXPECT_EQ(fprint_unit_id(kDriver, 0), kVirtualUnit);
    EXPECT_EQ(fprint_unit_id(kDriver, 1), kVirtualUnit + 1);
    EXPECT_EQ(fprint_unit_id(kDriver, 255), 0u);
    EXPECT_TRUE(fprint_service_usable());

    WinBioUnitSchema* units = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kSOk);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(units[0].unit_id, kVirtualUnit);
    EXPECT_EQ(units[0].pool_type, kWinBioPoolPrivate);
    const std::u16string name(kDeviceName,
                              kDeviceName + std::char_traits<char>::length(kDeviceName));
    EXPECT_EQ(std::u16string(units[0].manufacturer), name);
    EXPECT_EQ(std::u16string(units[0].model), name);
    EXPECT_EQ(std::u16string(units[0].description), u"virtual_device_storage");
    EXPECT_EQ(std::u16string(units[0].serial_number), u"");
    int foreign = 0;
    EXPECT_EQ(api.free(&foreign), kEInvalidArg);
    EXPECT_EQ(api.free(units), kSOk);
    EXPECT_EQ(api.free(units), kEInvalidArg);
}

// A host that ends while it lists answers "the host ended"; the next listing finds the reader.
TEST_F(FprintPortTest, AListingWhoseHostEndsAnswersHostEnded) {
    const auto trigger = root.path() / "ends-listing";
    ::setenv("BV_TEST_HOST_ENDS_LISTING", trigger.c_str(), 1);
    end_host();
    std::ofstream(trigger).put('x');
    WinBioUnitSchema* units = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kFprintHostEnded);
    EXPECT_EQ(units, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(std::filesystem::exists(trigger)) << "the host never listed";
    ::unsetenv("BV_TEST_HOST_ENDS_LISTING");
    ASSERT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kSOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(api.free(units), kSOk);
}

// One host serves listings and operations: a reader unplugged is gone from the next listing of
// the same host. (The virtual sensor comes back only with a new host; a USB reader plugged in
// again comes back to the running one: winbio_fprint_hotplug_beds.cpp.)
TEST_F(FprintPortTest, AReaderUnpluggedIsGoneFromTheNextListingOfTheSameHost) {
    const auto units = [&] {
        WinBioUnitSchema* array = nullptr;
        std::size_t count = 0;
        EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &array, &count), kSOk);
        std::vector<WinBioUnitId> ids;
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back(array[i].unit_id);
        if (array != nullptr) {
            EXPECT_EQ(api.free(array), kSOk);
        }
        return ids;
    };
    EXPECT_EQ(units(), std::vector<WinBioUnitId>{kVirtualUnit});
    const int host = fprint_host_pid();
    EXPECT_EQ(identify({"UNPLUG"}).result, kFprintDeviceGone);
    EXPECT_EQ(units(), std::vector<WinBioUnitId>{});
    EXPECT_EQ(fprint_host_pid(), host);
    end_host();
    EXPECT_EQ(units(), std::vector<WinBioUnitId>{kVirtualUnit});
}

TEST_F(FprintPortTest, EnrollsInTheSensorsStagesAndKeepsTheTemplateInItsOwnRecord) {
    const auto handle = open();
    const auto e = enroll(handle, 2, scans("alice", 5));
    EXPECT_EQ(e.captures, (std::vector<HResult>{kWinBioMoreData, kWinBioMoreData, kWinBioMoreData,
                                                kWinBioMoreData, kSOk}));
    ASSERT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
    EXPECT_EQ(e.identity.type, kWinBioIdTypeGuid);
    close(handle);

    const auto record = stored_database();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->templates.size(), 1u);
    const auto& made = record->templates[0];
    EXPECT_EQ(made.id, uuid_from_guid(e.identity.value.template_guid));
    EXPECT_EQ(made.finger, 2);
    // The print is libfprint's own: the framework's finger 2 is the right index finger there, and
    // the template id names it on the sensor.
    FpPrint* print = fp_print_deserialize(made.print.data(), made.print.size(), nullptr);
    ASSERT_NE(print, nullptr);
    EXPECT_EQ(fp_print_get_finger(print), FP_FINGER_RIGHT_INDEX);
    EXPECT_EQ(std::string(fp_print_get_username(print)), made.id.to_string());
    EXPECT_TRUE(fp_print_get_device_stored(print));
    g_object_unref(print);
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    // Nothing of it is readable in the protected folder without the key.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), ".enc");
}

TEST_F(FprintPortTest, AFingerAlreadyEnrolledGetsTheExistingTemplateAfterOneTouch) {
    const Uuid alice = enrolled("alice");
    const auto handle = open();
    const auto again = enroll(handle, 3, scans("alice", 1));
    close(handle);
    EXPECT_EQ(again.captures, std::vector<HResult>{kSOk});
    ASSERT_EQ(again.commit, kSOk);
    EXPECT_EQ(again.is_new, kWinBioFalse);
    EXPECT_EQ(uuid_from_guid(again.identity.value.template_guid), alice);
    ASSERT_TRUE(stored_database());
    EXPECT_EQ(stored_database()->templates.size(), 1u);
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
}

TEST_F(FprintPortTest, ANewFingerTakesTheTouchThenEveryStageWithinTheCaptureBudget) {
    (void)enrolled("alice");
    const auto handle = open();
    // Twenty stages, and one scan the sensor asks to repeat, after the duplicate check's touch.
    std::vector<std::string> commands{"SET_ENROLL_STAGES 20", "SCAN " + finger_id("bob"),
                                      "RETRY 0"};
    for (const auto& scan : scans("bob", 20))
        commands.push_back(scan);
    const auto e = enroll(handle, 4, commands);
    (void)tell("SET_ENROLL_STAGES 5");
    close(handle);
    ASSERT_EQ(e.captures.size(), static_cast<std::size_t>(kFprintCaptureBudget));
    for (std::size_t i = 0; i + 1 < e.captures.size(); ++i)
        EXPECT_EQ(e.captures[i], kWinBioMoreData) << i;
    EXPECT_EQ(e.captures.back(), kSOk);
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
    ASSERT_TRUE(stored_database());
    EXPECT_EQ(stored_database()->templates.size(), 2u);
}

TEST_F(FprintPortTest, DeletingRemovesTheTemplateFromTheRecordAndTheSensor) {
    const Uuid alice = enrolled("alice");
    WinBioIdentity identity;
    identity.type = kWinBioIdTypeGuid;
    identity.value.template_guid = guid_from_uuid(alice);

    auto handle = open();
    EXPECT_EQ(api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny), kSOk);
    close(handle);
    ASSERT_TRUE(stored_database());
    EXPECT_TRUE(stored_database()->templates.empty());
    EXPECT_TRUE(sensor_holds().empty());
    EXPECT_EQ(identify({"SCAN " + finger_id("alice")}).result, kWinBioNoMatch);

    handle = open();
    EXPECT_EQ(api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny),
              kWinBioUnknownIdentity);
    close(handle);
}

TEST_F(FprintPortTest, ACancelEndsAWaitingIdentificationPromptly) {
    const auto handle = open();
    auto running = start_identify(handle);
    (void)tell("");  // the device is open and the identification waits for a finger
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_EQ(api.cancel(handle), kSOk);
    EXPECT_EQ(settle(running, handle).result, kWinBioCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    close(handle);
}

// An enrollment the caller never commits (a refused re-check) and one whose record cannot be
// saved both leave nothing on the sensor or in the record.
TEST_F(FprintPortTest, AnEnrollmentThatIsNotCommittedLeavesNothingBehind) {
    auto handle = open();
    const auto uncommitted = enroll(handle, 2, scans("alice", 5), false);
    EXPECT_EQ(uncommitted.captures.back(), kSOk);
    close(handle);
    EXPECT_TRUE(sensor_holds().empty());

    connect(core::StorageIo{.renameat = [](int, const char*, int, const char*) { return -1; }});
    handle = open();
    const auto unsaved = enroll(handle, 2, scans("bob", 5));
    EXPECT_EQ(unsaved.commit, kFprintStoreWrite);
    close(handle);
    connect(core::StorageIo{});
    EXPECT_TRUE(sensor_holds().empty());
    EXPECT_FALSE(stored_database());
}

// Prints libfprint could not read (or would end its process on) are passed over; the others
// match, and the host lives on.
TEST_F(FprintPortTest, APrintLibfprintCannotReadIsPassedOver) {
    const Uuid alice = enrolled("alice");
    const Bytes good = stored_database()->templates.at(0).print;
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    Bytes flipped = good;
    flipped[3] ^= 0x7F;  // the print's kind
    Bytes unboxed = good;
    unboxed.back() ^= 0xFF;  // the last offset of the print's own data
    const std::vector<Bytes> odd{
        {'F', 'P', '3'},
        {'n', 'o', 't', ' ', 'a'},
        cut(4),
        cut(good.size() / 2),
        cut(good.size() - 1),
        flipped,
        unboxed,
    };
    records::BiometricDatabase record;
    for (const Bytes& print : odd)
        record.templates.push_back({uuid_v4(), 1, print});
    record.templates.push_back({alice, 2, good});
    save_database(record);
    const int host = fprint_host_pid();
    const auto i = identify({"SCAN " + finger_id("alice")});
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
    EXPECT_EQ(fprint_host_pid(), host);
}

// A print whose form is sound but which still ends the host (libfprint aborting on it) ends two
// hosts: it is passed over from then on, in every new host, and the other prints keep matching.
// It stays in the record.
TEST_F(FprintPortTest, APrintThatEndsTheHostTwiceIsPassedOver) {
    const Uuid alice = enrolled("alice");
    const Bytes good = stored_database()->templates.at(0).print;
    FpPrint* print = fp_print_deserialize(good.data(), good.size(), nullptr);
    ASSERT_NE(print, nullptr);
    // A print of its own each run: the port remembers a print that ended a host for good.
    fp_print_set_username(print, ("bv-test-ends-the-host-" + uuid_v4().to_string()).c_str());
    guchar* data = nullptr;
    gsize length = 0;
    ASSERT_TRUE(fp_print_serialize(print, &data, &length, nullptr));
    const Bytes deadly(data, data + length);
    g_free(data);
    g_object_unref(print);
    save_database({{{uuid_v4(), 1, deadly}, {alice, 2, good}}});

    for (int abort = 0; abort < kFaultsToSkip; ++abort)
        EXPECT_EQ(identify({}).result, kFprintHostEnded) << abort;
    for (const char* round : {"a new host", "after another restart"}) {
        const auto i = identify(stored_scan("alice"));
        EXPECT_EQ(i.result, kSOk) << round;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice) << round;
        end_host();
    }
    EXPECT_EQ(stored_database()->templates.size(), 2u);
}

// A host killed while it reads a print (by anyone: a kill says nothing about the print) fails
// that one operation. The print keeps matching, and the finger enrolled again is the existing
// template, not a second one.
TEST_F(FprintPortTest, AHostKilledWhileReadingAPrintLeavesThePrintInUse) {
    const Uuid alice = enrolled("alice");
    const auto trigger = root.path() / "killed-while-reading";
    ::setenv("BV_TEST_HOST_KILLED_READING", trigger.c_str(), 1);
    end_host();
    for (int kill = 0; kill < kFaultsToSkip; ++kill) {
        std::ofstream(trigger).put('x');
        EXPECT_EQ(identify({}).result, kFprintHostEnded) << kill;
        EXPECT_FALSE(std::filesystem::exists(trigger)) << "the host read no print";
    }
    ::unsetenv("BV_TEST_HOST_KILLED_READING");
    const auto i = identify(stored_scan("alice"));
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
    end_host();
    const auto handle = open();
    const auto again = enroll(handle, 2, stored_scan("alice"));
    close(handle);
    EXPECT_EQ(again.commit, kSOk);
    EXPECT_EQ(again.is_new, kWinBioFalse);
    EXPECT_EQ(uuid_from_guid(again.identity.value.template_guid), alice);
    EXPECT_EQ(stored_database()->templates.size(), 1u);
}

TEST_F(FprintPortTest, AHostEndedDuringAnIdentificationFailsOnlyThatOne) {
    const Uuid alice = enrolled("alice");
    const auto handle = open();
    auto running = start_identify(handle);
    (void)tell("");  // the identification waits for a finger
    end_host();
    EXPECT_EQ(settle(running, handle).result, kFprintHostEnded);
    close(handle);
    const auto i = identify(stored_scan("alice"));
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
}

// A host that takes nothing (stopped, as a debugger or a frozen cgroup stops it) while the
// identification's request is larger than the socket holds: the cancel from the window's loop
// returns at once and the identification answers cancelled within the bound; without a cancel
// the host that takes no frame within the bound is ended.
TEST_F(FprintPortTest, AStoppedHostHoldsNoCallerPastTheBound) {
    const Uuid alice = enrolled("alice");
    records::BiometricDatabase record{{{alice, 2, stored_database()->templates.at(0).print}}};
    for (int i = 0; i < 60; ++i)
        record.templates.push_back({uuid_v4(), 1, Bytes(5000, static_cast<std::uint8_t>(i))});
    save_database(record);
    struct Case {
        const char* name;
        bool cancel;
        HResult result;
    };
    for (const Case& c : {Case{"a cancel from the window's loop", true, kWinBioCanceled},
                          Case{"no cancel", false, kFprintHostEnded}}) {
        // A host of its own, stopped before the request is written.
        (void)identify({"SCAN " + finger_id("nobody")});
        const int host = fprint_host_pid();
        ASSERT_GT(host, 0) << c.name;
        ASSERT_EQ(::kill(host, SIGSTOP), 0);
        const auto handle = open();
        const auto started = std::chrono::steady_clock::now();
        auto running = start_identify(handle);
        // The record is read and the request written as far as the socket takes it; the rest
        // waits (the link's bound has 2 s to run).
        std::this_thread::sleep_for(1s);
        auto from = std::chrono::steady_clock::now();
        if (c.cancel) {
            from = std::chrono::steady_clock::now();
            std::promise<std::chrono::steady_clock::duration> took;
            ASSERT_TRUE(main_loop()->post([&] {
                const auto at = std::chrono::steady_clock::now();
                EXPECT_EQ(api.cancel(handle), kSOk);
                took.set_value(std::chrono::steady_clock::now() - at);
            }));
            auto cancelled = took.get_future();
            ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready) << c.name;
            EXPECT_LT(cancelled.get(), 50ms) << c.name;
        }
        EXPECT_EQ(settle(running, handle).result, c.result) << c.name;
        const auto bound = c.cancel ? kFprintCancelBound : kHostWriteBound;
        EXPECT_LT(std::chrono::steady_clock::now() - (c.cancel ? from : started), bound + 1s)
            << c.name;
        close(handle);
        EXPECT_NE(fprint_host_pid(), host) << c.name << ": the stopped host was ended";
        end_host();
    }
    const auto i = identify(stored_scan("alice"));
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
}

// A cancel that lands while the device opens (the host's loop held meanwhile, as a slow reader
// holds it) answers cancelled and leaves the reader closed and usable, every time.
TEST_F(FprintPortTest, ACancelDuringTheOpenLeavesTheReaderUsable) {
    const Uuid alice = enrolled("alice");
    ::setenv("BV_TEST_HOST_HOLD_OPEN_MS", "100", 1);
    end_host();
    for (int round = 0; round < 20; ++round) {
        const auto handle = open();
        auto running = start_identify(handle);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(api.cancel(handle), kSOk);
        EXPECT_EQ(settle(running, handle).result, kWinBioCanceled) << round;
        close(handle);
        const auto i = identify(stored_scan("alice"));
        ASSERT_EQ(i.result, kSOk) << round;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
    }
    ::unsetenv("BV_TEST_HOST_HOLD_OPEN_MS");
    end_host();
}

// The enrollment's first touch (the duplicate check) asked again after a scan to retry, as a
// stage is.
TEST_F(FprintPortTest, AScanToRetryOnTheFirstTouchIsAskedAgain) {
    (void)enrolled("alice");
    const auto handle = open();
    std::vector<std::string> commands{"RETRY 1"};
    for (const auto& scan : scans("bob", 6))
        commands.push_back(scan);
    const auto e = enroll(handle, 4, commands);
    close(handle);
    EXPECT_EQ(e.captures, (std::vector<HResult>{kWinBioMoreData, kWinBioMoreData, kWinBioMoreData,
                                                kWinBioMoreData, kWinBioMoreData, kSOk}));
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
}

TEST_F(FprintPortTest, WithoutItsMainLoopEveryCallAnswersAtOnce) {
    connect_fprint_port(FprintPortParts{});
    EXPECT_FALSE(fprint_service_usable());
    WinBioSessionHandle handle = 0;
    EXPECT_EQ(api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault,
                               &kVirtualUnit, 1, &database, &handle),
              kFprintUnavailable);
    WinBioUnitSchema* units = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kFprintUnavailable);
    EXPECT_EQ(count, 0u);
}

TEST_F(FprintPortTest, IdentifiesByTheSocketsScan) {
    const Uuid alice = enrolled("alice", 7);
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        HResult result;
    };
    const Case cases[] = {
        {"the enrolled finger", {"SCAN " + finger_id("alice")}, kSOk},
        {"another finger", {"SCAN " + finger_id("bob")}, kWinBioNoMatch},
        {"a scan to retry", {"RETRY 1"}, kWinBioBadCapture},
        {"a device failure", {"ERROR 0"}, kEFail},
        {"the sensor unplugged", {"UNPLUG"}, kFprintDeviceGone},
    };
    for (const auto& c : cases) {
        const auto i = identify(c.commands);
        EXPECT_EQ(i.result, c.result) << c.name;
        if (c.result == kSOk) {
            EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
            EXPECT_EQ(i.unit, kVirtualUnit);
            EXPECT_EQ(i.finger, 7);
        }
    }
    // Gone for this host: the next session fails at once rather than waiting. A new host finds
    // the sensor again.
    EXPECT_EQ(identify({}).result, kFprintDeviceGone);
    end_host();
    EXPECT_EQ(identify(stored_scan("alice")).result, kSOk);
    // A sensor that stops to cool down (libfprint's "too hot", error 0x101) asks for a retry later.
    EXPECT_EQ(identify({"ERROR " + std::to_string(FP_DEVICE_ERROR_TOO_HOT)}).result, kFprintTooHot);
}

// The window's own thread never waits for a reader: every call that would answers at once.
TEST_F(FprintPortTest, OnTheWindowsThreadNoCallWaits) {
    const auto handle = open();
    std::promise<std::vector<HResult>> answers;
    ASSERT_TRUE(main_loop()->post([&] {
        std::vector<HResult> got;
        WinBioUnitId unit = 0;
        WinBioIdentity identity;
        WinBioSubFactor finger = 0;
        std::uint32_t reject = 0;
        got.push_back(api.identify(handle, &unit, &identity, &finger, &reject));
        got.push_back(api.enroll_begin(handle, 2, kVirtualUnit));
        got.push_back(api.enroll_capture(handle, &reject));
        identity.type = kWinBioIdTypeGuid;
        got.push_back(api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny));
        answers.set_value(got);
    }));
    auto future = answers.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<HResult>{kFprintUnavailable, kSOk, kFprintUnavailable,
                                                  kFprintUnavailable}));
    close(handle);
}

// The unit list holds the readers this user can open, at most the framework's 256.
TEST(FprintUnitList, HoldsOpenableReadersUpToTheFrameworksLimit) {
    const auto devices = [](std::size_t count, bool openable) {
        std::vector<readerhost::Device> made;
        for (std::size_t i = 0; i < count; ++i)
            made.push_back({.unit = static_cast<std::uint32_t>(i + 1),
                            .driver = i % 2 ? "elan" : "synaptics",
                            .device_id = std::to_string(i),
                            .name = "Reader",
                            .identifies = true,
                            .openable = openable});
        return made;
    };
    struct Case {
        const char* name;
        std::vector<readerhost::Device> devices;
        std::size_t listed;
    };
    auto mixed = devices(4, true);
    mixed[1].openable = false;
    const Case cases[] = {
        {"none", {}, 0},
        {"300 readers", devices(300, true), 256},
        {"only root may open them", devices(3, false), 0},
        {"one of four closed to this user", mixed, 3},
    };
    for (const auto& c : cases) {
        const auto units = fprint_unit_schemas(c.devices);
        EXPECT_EQ(units.size(), c.listed) << c.name;
        for (const auto& unit : units) {
            if (c.devices.size() == 4) {
                EXPECT_NE(unit.unit_id, 2u) << "the reader closed to this user is not listed";
            }
        }
    }
}

}  // namespace
}  // namespace bv::platform
