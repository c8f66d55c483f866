// The udev device inventory against umockdev test beds, read the way reader detection reads it:
// which devices become hardware items, with which names, drivers and states, and what the
// biometric service reads as. Runs under umockdev's preload library, as the user "nobody" when
// started as root (root can open every node).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/temp_folder.hpp"
#include "peers/usb_test_bed.hpp"
#include "platform/device_inventory_udev.hpp"
#include "readers/reader_detection.hpp"

namespace bv::platform {
namespace {

using readers::DetectionStatus;
using readers::DriverState;
using readers::HardwareItem;
using test::UsbTestBed;

// A reader list as libfprint writes it, with a block of known unsupported devices.
constexpr std::string_view kReaderList =
    "# Supported by libfprint driver elanmoc\n"
    "usb:v04F3p0C7E*\n"
    " ID_AUTOSUSPEND=1\n"
    " ID_PERSIST=0\n"
    "\n"
    "# Supported by libfprint driver synaptics\n"
    "usb:v06CBp00BD*\n"
    " ID_AUTOSUSPEND=1\n"
    "\n"
    "# Known unsupported devices\n"
    "usb:v04F3p0C00*\n"
    " ID_AUTOSUSPEND=1\n";

constexpr std::string_view kVersion = "1.94.5";

// Port, vendor and product ids, the device's own manufacturer string, udev's vendor-database
// name, bus and device number.
const UsbTestBed::Device kElan{"1-1", 0x04F3, 0x0C7E, "ELAN", std::nullopt, 1, 2};
const UsbTestBed::Device kSynapticsNoString{"1-2", 0x06CB, 0x00BD, std::nullopt, "Synaptics, Inc.",
                                            1,     3};
const UsbTestBed::Device kSecugen{"1-3", 0x1162, 0x2201, "SecuGen Corp.", std::nullopt, 1, 4};
const UsbTestBed::Device kKeyboard{"1-4", 0x046D, 0xC31C, "Logitech", std::nullopt, 1, 5};
const UsbTestBed::Device kUnsupportedElan{"1-5", 0x04F3, 0x0C00, "ELAN", std::nullopt, 1, 6};

HardwareItem libfprint_item(std::string maker, DriverState state) {
    return {maker + " biometric device", maker, "Manufacturer driver",
            std::string(kVersion),       state, std::nullopt};
}

const HardwareItem kSecugenItem{"SecuGen biometric device", "SecuGen",    "SecuGen", std::nullopt,
                                DriverState::installed,     "secugen-fdx"};

std::string items_text(const std::vector<HardwareItem>& items) {
    std::string text;
    for (const auto& item : items)
        text += readers::serialize_hardware_item(item) + "\n";
    return text;
}

// The udev table with a hook inside the enumeration of each member, before it answers.
std::function<void(std::uint32_t)> g_enum_hook;
Win32Bool hooked_enum(DevInfoSet set, std::uint32_t index, SpDevInfoData* data) {
    if (g_enum_hook)
        g_enum_hook(index);
    return udev_device_inventory().enum_device_info(set, index, data);
}
const DeviceInventoryApi& hooked_inventory() {
    static const DeviceInventoryApi api = [] {
        DeviceInventoryApi copy = udev_device_inventory();
        copy.enum_device_info = hooked_enum;
        return copy;
    }();
    return api;
}

class UdevInventory : public ::testing::Test {
  protected:
    void SetUp() override {
        test::drop_root_privileges();
        folder = std::make_unique<test::TempFolder>("bv-udev");
        std::ofstream(folder->path() / "readers.hwdb") << kReaderList;
        bed = std::make_unique<UsbTestBed>();
        use_sources([] { return true; });
    }
    void TearDown() override {
        g_enum_hook = nullptr;
        set_udev_inventory_sources(UdevInventorySources{});
    }

    void use_sources(std::function<bool()> usable) {
        UdevInventorySources sources;
        sources.biometric_service_usable = std::move(usable);
        // A missing file first: the next one that can be read is used.
        sources.reader_list_files = {folder->path() / "missing.hwdb",
                                     folder->path() / "readers.hwdb"};
        sources.libfprint_version = std::string(kVersion);
        set_udev_inventory_sources(std::move(sources));
    }

    std::expected<readers::Inventory, std::string> walk() {
        return readers::inventory_biometric_devices(hooked_inventory(), cancel);
    }

    std::unique_ptr<test::TempFolder> folder;
    std::unique_ptr<UsbTestBed> bed;
    readers::DetectionCancel cancel{std::make_shared<core::Counter>(0), 0};
};

TEST_F(UdevInventory, ThePresentReadersBecomeHardwareItems) {
    struct Case {
        const char* name;
        std::vector<UsbTestBed::Device> devices;
        // Permission bits of the first device's node.
        mode_t first_node_mode = 0666;
        // Removes the first device when the walk reaches this member.
        std::optional<std::uint32_t> removed_at;
        std::vector<HardwareItem> expected;
    };
    const std::vector<Case> cases = {
        {"a supported reader this user can open",
         {kElan},
         0666,
         std::nullopt,
         {libfprint_item("ELAN", DriverState::installed)}},
        // The stock node of a USB device: readable by everyone, writable by root only (the bed's
        // files belong to this user, so the owner's write bit goes too).
        {"the same reader with a root-only node",
         {kElan},
         0444,
         std::nullopt,
         {libfprint_item("ELAN", DriverState::problem)}},
        {"a reader without its own manufacturer string",
         {kSynapticsNoString},
         0666,
         std::nullopt,
         {libfprint_item("Synaptics", DriverState::installed)}},
        {"a SecuGen reader", {kSecugen}, 0666, std::nullopt, {kSecugenItem}},
        {"an unrelated device and a known unsupported reader",
         {kKeyboard, kUnsupportedElan},
         0666,
         std::nullopt,
         {}},
        {"no devices", {}, 0666, std::nullopt, {}},
        // Listed when the walk began: its texts stay, its node is gone.
        {"a reader removed during the walk",
         {kElan, kSecugen},
         0666,
         0u,
         {libfprint_item("ELAN", DriverState::unknown), kSecugenItem}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.reset();  // a bed going away points udev back at the machine
        bed = std::make_unique<UsbTestBed>();
        std::vector<std::string> syspaths;
        for (const auto& device : c.devices)
            syspaths.push_back(bed->add(device));
        if (!c.devices.empty())
            bed->set_node_mode(c.devices.front(), c.first_node_mode);
        if (c.removed_at) {
            g_enum_hook = [&](std::uint32_t index) {
                if (index == *c.removed_at)
                    bed->remove(syspaths.front());
            };
        }
        const auto inventory = walk();
        g_enum_hook = nullptr;
        ASSERT_TRUE(inventory) << inventory.error();
        EXPECT_EQ(inventory->status, DetectionStatus::ready);
        EXPECT_EQ(items_text(inventory->hardware), items_text(c.expected));
    }
}

TEST_F(UdevInventory, TheBiometricServiceIsLibfprintBeingUsable) {
    struct Case {
        const char* name;
        std::function<bool()> usable;
        readers::ServiceState expected;
    };
    const std::vector<Case> cases = {
        {"usable", [] { return true; }, readers::ServiceState::running},
        {"not usable", [] { return false; }, readers::ServiceState::unavailable},
        {"no seam", nullptr, readers::ServiceState::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_sources(c.usable);
        EXPECT_EQ(readers::query_biometric_service(udev_device_inventory()), c.expected);
    }
}

// Without a reader list that can be read there is no walk: a list of SecuGen's readers alone
// would pass for the whole hardware while libfprint goes on driving the others.
TEST_F(UdevInventory, NoReadableReaderListFailsTheWalk) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::filesystem::path&) {}},
        {"a folder",
         [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
        // Nobody writes to it: an open that waits for a writer would never return.
        {"a FIFO",
         [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"unreadable",
         [](const std::filesystem::path& file) {
             std::ofstream(file) << kReaderList;
             std::filesystem::permissions(file, std::filesystem::perms::none);
         }},
        {"naming no supported reader",
         [](const std::filesystem::path& file) {
             std::ofstream(file) << "# Known unsupported devices\nusb:v04F3p0C00*\n";
         }},
        {"over the size limit",
         [](const std::filesystem::path& file) {
             std::ofstream out(file);
             out << kReaderList;
             out << std::string(kMaxReaderListBytes, '#');
         }},
    };
    bed->add(kElan);
    bed->add(kSecugen);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file =
            folder->path() / (std::string("list-") + std::to_string(&c - cases.data()));
        c.make(file);
        UdevInventorySources sources;
        sources.reader_list_files = {file};
        sources.libfprint_version = std::string(kVersion);
        set_udev_inventory_sources(std::move(sources));
        auto walking = std::async(std::launch::async, [this] { return walk(); });
        if (walking.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the walk hangs on the list";
            std::abort();  // the walk cannot be stopped
        }
        const auto inventory = walking.get();
        ASSERT_TRUE(inventory) << inventory.error();
        EXPECT_EQ(inventory->status, DetectionStatus::failed);
        EXPECT_EQ(items_text(inventory->hardware), "");
    }
}

// Sets and service handles are released once; a released or unknown one is refused.
TEST_F(UdevInventory, HandlesAreReleasedOnce) {
    const DeviceInventoryApi& api = udev_device_inventory();
    const DevInfoSet set = api.get_class_devs(&kDevClassBiometric, nullptr, nullptr, kDigcfPresent);
    ASSERT_NE(set, kInvalidDevInfoSet);
    EXPECT_NE(api.destroy_device_info_list(set), 0);
    EXPECT_EQ(api.destroy_device_info_list(set), 0);
    EXPECT_EQ(api.get_last_error(), kErrorInvalidHandle);

    const ServiceHandle manager = api.open_sc_manager(nullptr, nullptr, kScManagerConnect);
    ASSERT_NE(manager, kNoServiceHandle);
    // A manager handle is no service handle.
    std::uint8_t buffer[sizeof(ServiceStatusProcess)];
    std::uint32_t needed = 0;
    EXPECT_EQ(
        api.query_service_status_ex(manager, kScStatusProcessInfo, buffer, sizeof buffer, &needed),
        0);
    EXPECT_EQ(api.get_last_error(), kErrorInvalidHandle);
    EXPECT_NE(api.close_service_handle(manager), 0);
    EXPECT_EQ(api.close_service_handle(manager), 0);
    EXPECT_EQ(api.open_service(manager, kBiometricServiceName, kServiceQueryStatus),
              kNoServiceHandle);
    EXPECT_EQ(api.get_last_error(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace bv::platform
