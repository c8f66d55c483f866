// The framework port with an image reader: libfprint's virtual image sensor (virtual_image) fed
// with ridge images made by the test (peers/ridge_image.hpp). An image reader matches on the
// computer, print after print; that work happens in the reader host, and the window's loop keeps
// answering meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/glib_main_thread.hpp"
#include "peers/ridge_image.hpp"
#include "peers/temp_folder.hpp"
#include "platform/winbio/winbio_fprint.hpp"
#include "readerhost/print_form.hpp"
#include "records/biometric_database.hpp"
#include "util/uuid.hpp"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

struct Sensors {
    Sensors() {
        ::setenv("FP_VIRTUAL_IMAGE", image.c_str(), 1);
        ::setenv("FP_VIRTUAL_DEVICE_STORAGE", storage.c_str(), 1);
        ::setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
    }
    test::TempFolder folder{"bv-fprint-image"};
    std::filesystem::path image = folder.path() / "image";
    std::filesystem::path storage = folder.path() / "storage";
};

// One for the whole process (each reader host inherits the variables when it starts); its folder
// goes when the process ends.
const Sensors& sensors() {
    static const Sensors made;
    return made;
}

std::shared_ptr<core::MainThread> main_loop() {
    static auto* loop = new test::GlibMainThread;
    return {std::shared_ptr<void>(), loop};
}

class FprintImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)sensors();
        ASSERT_TRUE(core::prepare_protected_folder(folder));
        desktop = core::make_desktop(
            core::DesktopParts{nullptr, core::ProtectedFolder{folder, {}}, nullptr, credentials});
        connect_fprint_port(FprintPortParts{main_loop(), desktop, "brelvanta-reader-host-test"});
    }

    std::vector<WinBioUnitSchema> units() {
        WinBioUnitSchema* array = nullptr;
        std::size_t count = 0;
        EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &array, &count), kSOk);
        std::vector<WinBioUnitSchema> listed(array, array + count);
        if (array != nullptr) {
            EXPECT_EQ(api.free(array), kSOk);
        }
        return listed;
    }

    WinBioSessionHandle open() {
        WinBioSessionHandle handle = 0;
        EXPECT_EQ(api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault,
                                   &unit, 1, &database, &handle),
                  kSOk);
        return handle;
    }

    void close(WinBioSessionHandle handle) {
        EXPECT_EQ(api.enroll_discard(handle), kSOk);
        EXPECT_EQ(api.close_session(handle), kSOk);
    }

    // Enrolls the finger of `seed`, feeding its image to every stage; answers its print.
    Bytes enroll(unsigned seed) {
        const auto handle = open();
        std::atomic<bool> done = false;
        auto running = std::async(std::launch::async, [&] {
            HResult last = kEFail;
            if (api.enroll_begin(handle, 2, unit) == kSOk) {
                for (int i = 0; i < kFprintCaptureBudget; ++i) {
                    std::uint32_t reject = 0;
                    last = api.enroll_capture(handle, &reject);
                    if (last != kWinBioMoreData)
                        break;
                }
            }
            WinBioIdentity identity;
            WinBioBool is_new = kWinBioFalse;
            if (last == kSOk)
                last = api.enroll_commit(handle, &identity, &is_new);
            done = true;
            return last;
        });
        const auto image = test::ridge_image(seed);
        const auto deadline = std::chrono::steady_clock::now() + 4 * kPatience;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            (void)test::send_image(sensors().image, image, 200ms);
            std::this_thread::sleep_for(50ms);
        }
        if (running.wait_for(kPatience) != std::future_status::ready)
            (void)api.cancel(handle);
        EXPECT_EQ(running.get(), kSOk);
        close(handle);
        auto record = stored();
        return record.templates.empty() ? Bytes{} : record.templates.back().print;
    }

    records::BiometricDatabase stored() {
        auto held = core::lock_storage(desktop->protected_folder);
        EXPECT_TRUE(held);
        auto loaded = core::load_protected_record(
            *held, *credentials, key(),
            [](std::string_view text) { return records::read_biometric_database_text(text); });
        return loaded && *loaded ? **loaded : records::BiometricDatabase{};
    }

    void save(const records::BiometricDatabase& record) {
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_text(*held, *credentials, key(),
                                              records::write_biometric_database_text(record)));
    }

    std::string key() const { return "biometric-database:" + uuid_from_guid(database).to_string(); }

    struct Identified {
        HResult result = kEFail;
        WinBioIdentity identity;
    };

    std::future<Identified> start_identify(WinBioSessionHandle handle) {
        return std::async(std::launch::async, [this, handle] {
            Identified i;
            WinBioUnitId answered = 0;
            WinBioSubFactor finger = 0;
            std::uint32_t reject = 0;
            i.result = api.identify(handle, &answered, &i.identity, &finger, &reject);
            return i;
        });
    }

    const WinBioApi& api = fprint_winbio();
    const WinBioUnitId unit = fprint_unit_id("virtual_image", 0);
    test::TempFolder root{"bv-fprint-image-port"};
    std::filesystem::path folder = root.path() / "protected";
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<core::Desktop> desktop;
    WinBioGuid database = guid_from_uuid(uuid_v4());
};

// Presents a finger to the image sensor until it goes out of scope: the sensor drops an image
// that arrives before the reader waits for one, so a single image may never be seen.
class Presenting {
  public:
    Presenting(std::filesystem::path socket, test::GreyImage image)
        : sending_(std::async(std::launch::async,
                              [this, socket = std::move(socket), image = std::move(image)] {
                                  while (!stop_) {
                                      (void)test::send_image(socket, image, 200ms);
                                      std::this_thread::sleep_for(50ms);
                                  }
                              })) {}
    ~Presenting() {
        stop_ = true;
        sending_.wait();
    }
    Presenting(const Presenting&) = delete;
    Presenting& operator=(const Presenting&) = delete;

  private:
    std::atomic<bool> stop_ = false;
    std::future<void> sending_;
};

// A full record of image prints (as many as one protected record holds) is matched in the host
// while the window's loop answers every posted task within 100 ms. libfprint matches them in one
// go without looking at a cancel: the host that does not answer one in time is ended, the
// identification answers cancelled, and the next one (in a new host) finds the finger.
TEST_F(FprintImageTest, TheWindowsLoopAnswersWhileAFullRecordOfImagePrintsIsMatched) {
    const Bytes alice = enroll(1);
    ASSERT_FALSE(alice.empty());
    EXPECT_TRUE(readerhost::print_form_ok(alice));
    const Bytes bob = enroll(2);
    ASSERT_FALSE(bob.empty());

    // Alice's print again and again under ids of its own, then Bob's: a scan of Bob's finger is
    // compared with every print before it is found.
    records::BiometricDatabase record;
    const Uuid wanted = uuid_v4();
    for (;;) {
        records::BiometricDatabase grown = record;
        grown.templates.push_back({uuid_v4(), 1, alice});
        grown.templates.push_back({wanted, 2, bob});
        if (records::write_biometric_database_text(grown).size() > core::kProtectedRecordMax)
            break;
        grown.templates.pop_back();
        record = grown;
    }
    record.templates.push_back({wanted, 2, bob});
    save(record);
    ASSERT_GT(record.templates.size(), 100u);

    const auto handle = open();
    auto running = start_identify(handle);
    Presenting bobs_finger(sensors().image, test::ridge_image(2));
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowest{};
    while (running.wait_for(0ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() - started < 1500ms) {
        auto posted = std::make_shared<std::promise<void>>();
        auto ran = posted->get_future();
        const auto at = std::chrono::steady_clock::now();
        ASSERT_TRUE(main_loop()->post([posted] { posted->set_value(); }));
        ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - at);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(slowest, 100ms);
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_EQ(api.cancel(handle), kSOk);
    const auto i = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, kFprintCancelBound + 1s);
    close(handle);
    if (i.result == kSOk) {
        ADD_FAILURE() << "the record was matched within 1.5 s: the test no longer waits on it";
        return;
    }
    EXPECT_EQ(i.result, kWinBioCanceled);

    save({{{uuid_v4(), 1, alice}, {wanted, 2, bob}}});
    const auto again = open();
    auto found = start_identify(again);
    Presenting bobs_finger_again(sensors().image, test::ridge_image(2));
    if (found.wait_for(kPatience) != std::future_status::ready)
        (void)api.cancel(again);
    const auto j = found.get();
    EXPECT_EQ(j.result, kSOk);
    EXPECT_EQ(uuid_from_guid(j.identity.value.template_guid), wanted);
    close(again);
}

}  // namespace
}  // namespace bv::platform
