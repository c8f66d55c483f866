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
#include "peers/fake_workspace.hpp"
#include "peers/temp_folder.hpp"
#include "peers/usb_test_bed.hpp"
#include "platform/device_inventory_udev.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;

json owner_session() {
    return {
        {"contractVersion", 1},
        {"sessionId", "11111111-1111-4111-8111-111111111111"},
        {"actor",
         {{"id", "22222222-2222-4222-8222-222222222222"},
          {"role", "owner"},
          {"status", "active"},
          {"permissions", {"attendance:write", "organization:write"}},
          {"branchIds", json::array()}}},
        {"organization", {{"id", "44444444-4444-4444-8444-444444444444"}}},
        {"expiresAt", "2030-01-01T00:00:00Z"},
    };
}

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
    test::FakeWorkspace workspace;
    test::CommandFixture f;
    workspace.set_clock(f.clock);
    workspace.serve_session(owner_session());
    f.desktop = core::make_desktop(core::DesktopParts{workspace.client(), {}, nullptr, nullptr});
    f.services.desktop = f.desktop;
    f.window->set_url(test::kWorkspaceUrl);
    const std::string cookie = workspace.session_cookie_header();
    f.window->set_cookies(std::vector<core::Cookie>{
        {"__Host-vkm_session", cookie.substr(cookie.find('=') + 1), true, true}});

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
