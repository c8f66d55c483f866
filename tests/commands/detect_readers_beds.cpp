// `desktop_detect_readers` as a page calls it, with the program's udev inventory and a reader
// faked by umockdev: the report names the reader with its driver state. Runs under umockdev's
// preload library.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/signed_in_desktop.hpp"
#include "peers/temp_folder.hpp"
#include "peers/usb_test_bed.hpp"
#include "platform/device_inventory_udev.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;

TEST(DetectReadersWithUdev, ReportsTheFakedReader) {
    test::TempFolder folder("bv-detect");
    std::ofstream(folder.path() / "readers.hwdb")
        << "# Supported by libfprint driver elanmoc\nusb:v04F3p0C7E*\n ID_AUTOSUSPEND=1\n";
    platform::UdevInventorySources sources;
    sources.biometric_service_usable = [] { return true; };
    sources.reader_list_files = {folder.path() / "readers.hwdb"};
    sources.libfprint_version = "1.94.5";
    platform::set_udev_inventory_sources(std::move(sources));
    test::UsbTestBed bed;
    bed.add({"1-1", 0x04F3, 0x0C7E, "ELAN Microelectronics Corp.", std::nullopt, 1, 2});

    // A signed-in owner in the workspace window.
    test::SignedInDesktop signed_in;
    test::CommandFixture f;
    f.use(signed_in);

    std::promise<CommandResult> answered;
    answer_page_call(f.services, "desktop_detect_readers", "{}", "main", test::kWorkspaceUrl,
                     f.window, [&answered](CommandResult r) { answered.set_value(std::move(r)); });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const CommandResult result = answer.get();
    ASSERT_TRUE(result) << result.error();

    const json report = json::parse(*result);
    EXPECT_EQ(report["inventory"], "ready");
    EXPECT_EQ(report["biometricService"], "running");
    EXPECT_EQ(report["hardware"], json::parse(R"([{"name":"ELAN biometric device",
        "manufacturer":"ELAN","driverProvider":"Manufacturer driver","driverVersion":"1.94.5",
        "driverState":"installed","adapterHint":null}])"));
    platform::set_udev_inventory_sources({});
}

}  // namespace
}  // namespace bv::commands
