// `desktop_detect_readers` as a page calls it, with the program's udev inventory and readers
// faked by umockdev: the report names each reader with its driver state, and the framework's
// check follows from the units the framework lists and that hardware. Runs under umockdev's
// preload library; the table drops to the user "nobody" (root can open every node).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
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
#include "peers/winbio_script.hpp"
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

// The report of one detection through the table; fails the test when there is none in time.
json detect(test::CommandFixture& f) {
    std::promise<CommandResult> answered;
    answer_page_call(f.services, "desktop_detect_readers", "{}", "main", test::kWorkspaceUrl,
                     f.window, [&answered](CommandResult r) { answered.set_value(std::move(r)); });
    auto answer = answered.get_future();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer: detection hangs";
        std::abort();  // the command still holds this frame's promise
    }
    const CommandResult result = answer.get();
    if (!result) {
        ADD_FAILURE() << result.error();
        return json();
    }
    return json::parse(*result);
}

TEST(DetectReadersWithUdev, TheReportTellsWhetherTheUserCanUseTheReaders) {
    test::drop_root_privileges();
    enum class List { supported, missing, fifo };
    struct Case {
        const char* name;
        List list;
        unsigned readers;  // ELAN readers of one libfprint driver plugged in
        mode_t node_mode;  // of each reader's node
        // Private-pool units the framework lists: a reader this user cannot open is none.
        unsigned units;
        const char* inventory;
        std::size_t hardware;
        const char* driver_state;  // of every hardware item
        const char* wbf_check;
    };
    const std::vector<Case> cases = {
        {"a reader this user can open", List::supported, 1, 0666, 1, "ready", 1, "installed",
         "ready"},
        // The stock node of a USB device: writable by root only (the bed's files belong to this
        // user, so the owner's write bit goes too).
        {"a reader only root can open", List::supported, 1, 0444, 0, "ready", 1, "problem",
         "driver-problem"},
        // Which devices libfprint drives is unknown: the inventory failed, whatever the
        // framework lists.
        {"no reader list", List::missing, 1, 0666, 1, "failed", 0, "", "ready"},
        {"no reader list and no units", List::missing, 1, 0666, 0, "failed", 0, "", "not-detected"},
        // Opening it must not wait for a writer that never comes.
        {"a reader list that is a FIFO", List::fifo, 1, 0666, 0, "failed", 0, "", "not-detected"},
        {"300 readers of one driver", List::supported, 300, 0666, 1, "incomplete", 64, "installed",
         "ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder("bv-detect");
        const auto list = folder.path() / "readers.hwdb";
        if (c.list == List::supported) {
            std::ofstream(list) << "# Supported by libfprint driver elanmoc\nusb:v04F3p0C7E*\n"
                                   " ID_AUTOSUSPEND=1\n";
        } else if (c.list == List::fifo) {
            ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
        }
        platform::UdevInventorySources sources;
        sources.biometric_service_usable = [] { return true; };
        sources.reader_list_files = {list};
        sources.libfprint_version = "1.94.5";
        platform::set_udev_inventory_sources(std::move(sources));
        test::WinBioScript script;
        for (unsigned unit = 1; unit <= c.units; ++unit) {
            script.add_unit(test::make_unit(unit, platform::kWinBioPoolPrivate, u"ELAN",
                                            u"ELAN reader", u"elanmoc"));
        }
        test::UsbTestBed bed;
        for (unsigned i = 0; i < c.readers; ++i) {
            const test::UsbTestBed::Device reader{"1-" + std::to_string(i + 1),
                                                  0x04F3,
                                                  0x0C7E,
                                                  "ELAN Microelectronics Corp.",
                                                  std::nullopt,
                                                  1 + i / 100,
                                                  2 + i % 100};
            bed.add(reader);
            bed.set_node_mode(reader, c.node_mode);
        }

        test::SignedInDesktop signed_in;
        test::CommandFixture f;
        f.use(signed_in);
        const json report = detect(f);
        EXPECT_EQ(report["inventory"], c.inventory);
        ASSERT_EQ(report["hardware"].size(), c.hardware);
        for (const json& item : report["hardware"])
            EXPECT_EQ(item["driverState"], c.driver_state);
        EXPECT_EQ(report["checks"][0],
                  json({{"adapter", "windows-wbf-private"}, {"state", c.wbf_check}}));
        EXPECT_EQ(report["readers"].size(), c.units);
    }
    platform::set_udev_inventory_sources({});
}

}  // namespace
}  // namespace bv::commands
