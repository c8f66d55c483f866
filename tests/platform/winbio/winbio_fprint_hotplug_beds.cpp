// The framework port's one reader host while USB readers come and go: umockdev fakes a reader
// that libfprint drives (an AuthenTec AES3500, an image reader whose driver asks the reader
// nothing until it is opened), plugged in and unplugged while the host runs. The host inherits
// umockdev's preload library and test bed, and its libfprint context sees the reader arrive and
// leave as it would a real one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/glib_main_thread.hpp"
#include "peers/temp_folder.hpp"
#include "peers/usb_test_bed.hpp"
#include "platform/winbio/winbio_fprint.hpp"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;

// Device descriptor (USB 2.0, vendor 08ff, product 5731), then a configuration of one vendor
// interface with a bulk endpoint in and one out.
constexpr const char* kAes3500Descriptors =
    "1201000200000040ff083157000100000001"  // device
    "090220000101008032"                    // configuration
    "0904000002ffffff00"                    // interface
    "07058102400000"                        // endpoint 1 in
    "07050202400000";                       // endpoint 2 out

std::vector<WinBioUnitId> listed(const WinBioApi& api) {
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
}

TEST(FprintHotplug, AReaderPluggedInAndUnpluggedShowsInTheNextListingWhileTheHostStays) {
    ::setenv("FP_DRIVERS_WHITELIST", "aes3500", 1);
    test::UsbTestBed bed;  // before the host starts: it inherits the test bed
    bed.add_root_hub();
    test::TempFolder root{"bv-fprint-hotplug"};
    const auto folder = root.path() / "protected";
    ASSERT_TRUE(core::prepare_protected_folder(folder));
    auto credentials = std::make_shared<test::FakeCredentialStore>();
    auto desktop = core::make_desktop(
        core::DesktopParts{nullptr, core::ProtectedFolder{folder, {}}, nullptr, credentials});
    static auto* loop = new test::GlibMainThread;
    connect_fprint_port(
        FprintPortParts{std::shared_ptr<core::MainThread>(std::shared_ptr<void>(), loop), desktop,
                        "brelvanta-reader-host-test"});
    const WinBioApi& api = fprint_winbio();
    const WinBioUnitId reader = fprint_unit_id("aes3500", 0);

    EXPECT_EQ(listed(api), std::vector<WinBioUnitId>{});
    const int host = fprint_host_pid();
    ASSERT_GT(host, 0);

    // The host's context learns of a change a moment after it happens; a listing then shows it.
    const auto settles_to = [&](const std::vector<WinBioUnitId>& want) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::vector<WinBioUnitId> got;
        while ((got = listed(api)) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return got;
    };
    const test::UsbTestBed::Device aes3500{.port = "1-1",
                                           .vendor = 0x08FF,
                                           .product = 0x5731,
                                           .manufacturer = "AuthenTec",
                                           .vendor_database = std::nullopt,
                                           .bus = 1,
                                           .number = 2,
                                           .descriptors = kAes3500Descriptors};
    const std::string plugged = bed.add(aes3500);
    EXPECT_EQ(settles_to({reader}), std::vector<WinBioUnitId>{reader}) << "plugged in";
    bed.unplug(plugged);
    EXPECT_EQ(settles_to({}), std::vector<WinBioUnitId>{}) << "unplugged";
    // umockdev cannot add a device again where it was; the reader goes into the next port.
    auto moved = aes3500;
    moved.port = "1-2";
    moved.number = 3;
    const std::string again = bed.add(moved);
    EXPECT_EQ(settles_to({reader}), std::vector<WinBioUnitId>{reader}) << "plugged in again";
    bed.unplug(again);
    EXPECT_EQ(settles_to({}), std::vector<WinBioUnitId>{}) << "unplugged again";
    EXPECT_EQ(fprint_host_pid(), host) << "one host served every listing";

    // A listing on the running host costs a round trip, not a process.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        (void)listed(api);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20 * 20ms);
    ::kill(host, SIGKILL);
}

}  // namespace
}  // namespace bv::platform
