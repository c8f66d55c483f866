// The outside texts the udev inventory reads: libfprint's reader list, the sysfs id attributes,
// and the texts it hands out as property values.
#include "platform/device_inventory_udev.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "peers/temp_folder.hpp"

#include "readers/reader_detection_rules.hpp"

namespace bv::platform {
namespace {

using Ids = std::map<UsbId, std::string>;

TEST(LibfprintReaderList, OnlyTheSupportedRecordsCount) {
    struct Case {
        const char* name;
        std::string text;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"records of two drivers",
         "# Supported by libfprint driver elan\nusb:v04F3p0C03*\nusb:v04f3p0c04*\n "
         "ID_AUTOSUSPEND=1\n"
         "\n# Supported by libfprint driver goodixmoc\nusb:v27C6p5110*\n ID_PERSIST=0\n",
         {{{0x04F3, 0x0C03}, "elan"}, {{0x04F3, 0x0C04}, "elan"}, {{0x27C6, 0x5110}, "goodixmoc"}}},
        {"the known unsupported devices",
         "# Supported by libfprint driver elan\nusb:v04F3p0C03*\n ID_AUTOSUSPEND=1\n\n"
         "# Known unsupported devices\nusb:v04F3p0C00*\n ID_AUTOSUSPEND=1\n",
         {{{0x04F3, 0x0C03}, "elan"}}},
        // A blank line ends a record: match lines after it belong to no driver.
        {"a record without its comment",
         "# Supported by libfprint driver elan\nusb:v04F3p0C03*\n\nusb:v04F3p0C05*\n",
         {{{0x04F3, 0x0C03}, "elan"}}},
        {"Windows line ends",
         "# Supported by libfprint driver elan\r\nusb:v04F3p0C03*\r\n",
         {{{0x04F3, 0x0C03}, "elan"}}},
        {"match lines of other forms",
         "# Supported by libfprint driver elan\nusb:v04F3*\nusb:v04F3p0C0*\nusb:v04F3p0C03\n"
         "usb:v04F3p0C03*x\nusb:v04G3p0C03*\nUSB:v04F3p0C03*\n",
         {}},
        {"driver names outside the rule",
         "# Supported by libfprint driver \nusb:v04F3p0C03*\n\n"
         "# Supported by libfprint driver two words\nusb:v04F3p0C04*\n\n"
         "# Supported by libfprint driver " +
             std::string(65, 'a') + "\nusb:v04F3p0C05*\n",
         {}},
        {"the first driver named for an id",
         "# Supported by libfprint driver one\nusb:v04F3p0C03*\n\n"
         "# Supported by libfprint driver two\nusb:v04F3p0C03*\n",
         {{{0x04F3, 0x0C03}, "one"}}},
        {"no text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_libfprint_reader_list(c.text), c.expected);
    }
}

// The list libfprint installed on this machine (its runtime package is a dependency of the
// program): an ELAN reader is in it, a known unsupported one is not.
TEST(LibfprintReaderList, TheInstalledListReads) {
    std::string text;
    for (std::string_view file : kLibfprintReaderListFiles) {
        std::ifstream in{std::string(file)};
        if (in) {
            text.assign(std::istreambuf_iterator<char>(in), {});
            break;
        }
    }
    ASSERT_FALSE(text.empty()) << "libfprint's reader list is not installed";
    const Ids ids = parse_libfprint_reader_list(text);
    EXPECT_GT(ids.size(), 100u);
    EXPECT_EQ(ids.count({0x04F3, 0x0C03}), 1u);
    EXPECT_EQ(ids.count({0x04F3, 0x0C00}), 0u);
}

constexpr std::string_view kElanRecord =
    "# Supported by libfprint driver elan\nusb:v04F3p0C03*\n ID_AUTOSUSPEND=1\n";

// The first of several files that holds a list is used; a list may be as long as the limit.
// (Files that are no list at all: tests/platform/device_inventory_udev_beds.cpp.)
TEST(LibfprintReaderListFile, TheFirstReadableListIsUsed) {
    test::TempFolder folder("bv-list");
    const auto damaged = folder.path() / "damaged.hwdb";
    const auto full = folder.path() / "full.hwdb";
    std::ofstream(damaged) << "# Known unsupported devices\nusb:v04F3p0C00*\n";
    {
        std::ofstream out(full, std::ios::binary);
        out << kElanRecord << "\n#"
            << std::string(kMaxReaderListBytes - kElanRecord.size() - 3, 'x') << "\n";
    }
    ASSERT_EQ(std::filesystem::file_size(full), kMaxReaderListBytes);
    const auto ids = read_libfprint_reader_list({folder.path() / "missing.hwdb", damaged, full});
    EXPECT_EQ(ids, (Ids{{{0x04F3, 0x0C03}, "elan"}}));
    EXPECT_EQ(read_libfprint_reader_list({damaged}), std::nullopt);
    EXPECT_EQ(read_libfprint_reader_list({}), std::nullopt);
}

// The rules grant the session user every listed reader and every SecuGen device, and nothing
// else: each rule line is one of those, tagged for the seat rules; the walk skips removals and
// anything that is not a whole USB device.
TEST(ReaderAccessRules, TagEveryListedReaderAndSecugen) {
    const Ids supported = {{{0x04F3, 0x0C03}, "elan"},
                           {{0x04F3, 0x0C7E}, "elanmoc"},
                           {{0x27C6, 0x5110}, "goodixmoc"},
                           {{0x1162, 0x2201}, "vendorlisted"}};
    const std::string rules = reader_access_rules(supported);
    const std::regex product_rule(
        R"re(ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
    const std::regex vendor_rule(R"re(ATTR\{idVendor\}=="([0-9a-f]{4})", TAG\+="uaccess")re");
    std::set<UsbId> products;
    std::set<std::uint16_t> vendors;
    std::vector<std::string> other;
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, product_rule)) {
            products.insert({static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16)),
                             static_cast<std::uint16_t>(std::stoul(m[2], nullptr, 16))});
        } else if (std::regex_match(line, m, vendor_rule)) {
            vendors.insert(static_cast<std::uint16_t>(std::stoul(m[1], nullptr, 16)));
        } else if (!line.empty() && line.front() != '#') {
            other.push_back(line);
        }
    }
    EXPECT_EQ(products, (std::set<UsbId>{{0x04F3, 0x0C03}, {0x04F3, 0x0C7E}, {0x27C6, 0x5110}}));
    EXPECT_EQ(vendors, std::set<std::uint16_t>{0x1162});
    EXPECT_EQ(other, (std::vector<std::string>{
                         R"(ACTION=="remove", GOTO="fingerprint_readers_end")",
                         R"(SUBSYSTEM!="usb", GOTO="fingerprint_readers_end")",
                         R"(ENV{DEVTYPE}!="usb_device", GOTO="fingerprint_readers_end")",
                         R"(LABEL="fingerprint_readers_end")"}));
}

TEST(UsbIdAttribute, ExactlyFourHexDigits) {
    EXPECT_EQ(parse_usb_id_attribute("04f3"), 0x04F3);
    EXPECT_EQ(parse_usb_id_attribute("C31C"), 0xC31C);
    for (const char* bad : {"", "4f3", "04f3 ", "0x4f", "04g3", "104f3"})
        EXPECT_EQ(parse_usb_id_attribute(bad), std::nullopt) << bad;
}

// A text handed out as a property value reads back as the same text.
TEST(WidePropertyValue, ReadsBackThroughThePropertyDecoding) {
    for (const std::string text : {"ELAN", "Zoë GmbH", "\xF0\x9F\x94\x92 lock", ""}) {
        const auto value = wide_property_value(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(readers::wide_property_text(*value), text);
    }
    EXPECT_EQ(wide_property_value("bad \xC3"), std::nullopt);
    EXPECT_EQ(wide_property_value(std::string("a\0b", 3)), std::nullopt);
}

}  // namespace
}  // namespace bv::platform
