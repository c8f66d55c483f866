/*
 * Table-driven tests for the reader-detection rules. They cover turning vendor text into table
 * names and checking wide registry-style property bytes. They also cover building hardware items
 * from that text and mapping service, unit, listing and hardware results onto a DetectionStatus
 * per adapter. The last tests cover merging WBF units with SecuGen devices under a cap and writing
 * the report as compact JSON. Each case carries a label or its inputs in the failure message so a
 * broken row can be found. The helpers below build hardware items and reader descriptions the same
 * way the rules under test expect them.
 */
#include "readers/reader_detection_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bv::readers {
namespace {

using records::ReaderDescription;
using Opt = std::optional<std::string>;

// Matching ignores ASCII case, so upper-case text still matches. Runs of spaces or a hyphen
// between words still match. A split inside a word, or a partial word, does not.
TEST(NormalizeManufacturer, TableRowsMatchWholeWordsInTableOrder) {
    // One row per input. An empty name means no table row may match.
    struct Case {
        std::string text;
        Opt name;
    };
    // The rows with embedded NULs show that NUL acts as a word separator and the text is not cut
    // at the first NUL. So "x\0secugen" matches, while "Secu\0Gen" splits the key in two.
    const std::vector<Case> cases = {
        {"SecuGen Corporation", "SecuGen"},
        {"Digital Persona, Inc.", "DigitalPersona"},
        {"DIGITALPERSONA", "DigitalPersona"},
        {"digital  persona", "DigitalPersona"},
        {"Mantra Softech", "Mantra"},
        {"Futronic Technology", "Futronic"},
        {"ZKTeco Co., Ltd.", "ZKTeco"},
        {"Suprema Inc", "Suprema"},
        {"Aratek Biometrics", "Aratek"},
        {"Integrated-Biometrics LLC", "Integrated Biometrics"},
        {"Anviz Global", "Anviz"},
        {"IDEMIA Identity", "IDEMIA"},
        {"Shenzhen Goodix", "Goodix"},
        {"Synaptics Incorporated", "Synaptics"},
        {"ELAN Microelectronics", "ELAN"},
        {"Validity Sensors", "Validity"},
        {"Microsoft", "Microsoft"},
        // The earlier row wins, wherever its words stand in the text.
        {"Microsoft / Goodix", "Goodix"},
        {"Synaptics (formerly Validity)", "Synaptics"},
        // Non-ASCII characters separate words; other letters are not folded.
        {"\xC3\xA9Mantra\xC3\xA9", "Mantra"},
        {"\xC5\x9E"
         "ecuGen",
         std::nullopt},
        // A key must be whole words.
        {"ELANTech", std::nullopt},
        {"xsecugen", std::nullopt},
        {"Integrated Bio metrics", std::nullopt},
        {"Digital", std::nullopt},
        {"Acme Sensors", std::nullopt},
        {"", std::nullopt},
        {std::string("Secu\0Gen", 8), std::nullopt},
        {std::string("x\0secugen", 9), "SecuGen"},
    };
    for (const auto& c : cases) {
        // The result is converted to std::string before comparing, so the table can hold plain
        // optional strings whatever type the function returns.
        const auto name = normalize_manufacturer(c.text);
        EXPECT_EQ(name ? Opt(std::string(*name)) : Opt(), c.name) << c.text;
    }
}

// Emits each 16-bit unit low byte first, matching the little-endian layout the property reader
// expects; surrogates are not validated here.
std::vector<std::uint8_t> utf16_bytes(const std::u16string& units) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

// Appends a single NUL unit, giving the two terminating zero bytes that wide_property_text
// requires.
std::vector<std::uint8_t> with_nul(const std::u16string& units) {
    return utf16_bytes(units + u'\0');
}

// Valid input has a non-zero, even byte count of at most 1024 and ends in a NUL unit. For example,
// 511 characters plus the NUL is 512 units, or exactly 1024 bytes, and is accepted; one more
// character makes 1026 bytes and is rejected.
TEST(WidePropertyText, NeedsAnEvenCountUpTo1024EndingInNul) {
    // 511 units chosen so that, with the NUL, the buffer lands exactly on the 1024-byte limit.
    const std::u16string long_text(511, u'7');
    struct Case {
        std::string label;
        std::vector<std::uint8_t> bytes;
        Opt text;
    };
    // Only the final NUL unit is dropped, so interior NULs survive. A surrogate that is not part
    // of a pair becomes a fixed three-byte sequence instead of failing, while a pair becomes four
    // bytes.
    const std::vector<Case> cases = {
        {"plain", with_nul(u"Acme"), "Acme"},
        {"only the NUL", utf16_bytes(std::u16string(1, u'\0')), ""},
        {"empty", {}, std::nullopt},
        {"odd count", {'A', 0, 0}, std::nullopt},
        {"one byte", {0}, std::nullopt},
        {"no trailing NUL", utf16_bytes(u"Acme"), std::nullopt},
        {"1,024 bytes", utf16_bytes(long_text + u'\0'), std::string(511, '7')},
        {"1,026 bytes", utf16_bytes(long_text + u"7" + u'\0'), std::nullopt},
        {"lone high surrogate",
         with_nul(u"A\xD800"
                  u"B"),
         "A\xEF\xBF\xBD"
         "B"},
        {"lone low surrogate last", with_nul(u"\xDC00"), "\xEF\xBF\xBD"},
        {"pair", with_nul(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},
        {"interior NUL kept", utf16_bytes(std::u16string(u"A\0B\0", 4)), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wide_property_text(c.bytes), c.text) << c.label;
    }
}

// The manufacturer comes from the manufacturer text if it names a table row, otherwise from the
// provider text. The provider field shows the table name, "Not reported" when empty, or
// "Manufacturer driver" when unrecognised. Versions containing letters, leading spaces or more
// than 48 characters are dropped.
TEST(BuildHardwareItem, OnlyTableNamesAndPlainVersionsReachTheItem) {
    struct Case {
        std::string manufacturer, provider, version;
        HardwareItem item;
    };
    // 48 characters is the longest version kept; the case with one more character expects no
    // version.
    const std::string v48(48, '1');
    // The "secugen-fdx" adapter hint appears only when the resolved manufacturer is SecuGen. In
    // the third case the manufacturer text wins over a recognised provider, so Goodix is kept and
    // the provider is reported separately.
    const std::vector<Case> cases = {
        {"SecuGen Corporation",
         "",
         "",
         {"SecuGen biometric device", "SecuGen", "Not reported", std::nullopt,
          DriverState::installed, "secugen-fdx"}},
        {"Acme Sensors",
         "Synaptics Incorporated",
         "10.0.22621.1",
         {"Synaptics biometric device", "Synaptics", "Synaptics", "10.0.22621.1",
          DriverState::installed, std::nullopt}},
        {"Goodix",
         "Synaptics",
         "1.0",
         {"Goodix biometric device", "Goodix", "Synaptics", "1.0", DriverState::installed,
          std::nullopt}},
        {"Acme Sensors",
         "Acme Drivers Ltd",
         "1.0a",
         {"Biometric device", "Unidentified manufacturer", "Manufacturer driver", std::nullopt,
          DriverState::installed, std::nullopt}},
        {"",
         "Acme",
         v48,
         {"Biometric device", "Unidentified manufacturer", "Manufacturer driver", v48,
          DriverState::installed, std::nullopt}},
        {"",
         "",
         v48 + "1",
         {"Biometric device", "Unidentified manufacturer", "Not reported", std::nullopt,
          DriverState::installed, std::nullopt}},
        {"",
         "",
         " 1.0",
         {"Biometric device", "Unidentified manufacturer", "Not reported", std::nullopt,
          DriverState::installed, std::nullopt}},
        {"",
         "",
         "...",
         {"Biometric device", "Unidentified manufacturer", "Not reported", "...",
          DriverState::installed, std::nullopt}},
        // A SecuGen provider makes a SecuGen device when the manufacturer text names nobody.
        {"Generic",
         "SecuGen",
         "",
         {"SecuGen biometric device", "SecuGen", "SecuGen", std::nullopt, DriverState::installed,
          "secugen-fdx"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_hardware_item(true, c.manufacturer, c.provider, c.version,
                                      DriverState::installed),
                  c.item)
            << c.manufacturer << " / " << c.provider << " / " << c.version;
    }
    // A false first argument yields no item even when every text would otherwise resolve to
    // SecuGen.
    EXPECT_EQ(build_hardware_item(false, "SecuGen", "SecuGen", "1.0", DriverState::installed),
              std::nullopt);
}

// Empty provider and version keep the item minimal. "SecuGen" as manufacturer gives the item the
// SecuGen adapter hint, which the SecuGen status tests use to mark hinted hardware.
HardwareItem item(DriverState state, bool secugen = false) {
    return *build_hardware_item(true, secugen ? "SecuGen" : "Acme", "", "", state);
}

// Builds a WBF unit with fixed model and description. Only id, manufacturer and the private-pool
// flag vary between cases.
ReaderDescription unit(std::uint32_t id, bool private_pool, std::string manufacturer = "Acme") {
    return {id,          std::move(manufacturer), "Model", "Description", std::string(kWbfAdapter),
            private_pool};
}

// Description embeds the index so tests can identify the device's position after merging.
ReaderDescription secugen_device(std::uint32_t index) {
    return {index,
            "SecuGen",
            "FDx USB reader",
            "USB index " + std::to_string(index),
            std::string(kSecugenAdapter),
            false};
}

// A service that is not running decides the status first, whatever the hardware. Next, absent
// units mean the framework query failed, and any private-pool unit means ready. With no units, a
// missing driver outranks a problem, and a problem outranks an unknown state.
TEST(WbfCheckState, FollowsServiceThenUnitsThenHardware) {
    using Units = std::optional<std::vector<ReaderDescription>>;
    using Hardware = std::vector<HardwareItem>;
    const Hardware none;
    const Hardware fine{item(DriverState::installed)};
    // Contains both a problem and a missing driver, to show that missing wins.
    const Hardware troubled{item(DriverState::problem), item(DriverState::missing)};
    // An unknown state is not treated as a problem, so the problem item alone decides this list.
    const Hardware problem{item(DriverState::unknown), item(DriverState::problem)};
    struct Case {
        std::string label;
        Units units;
        ServiceState service;
        Hardware hardware;
        DetectionStatus state;
    };
    // When units exist but none is private, the result is no_private_pool even with no hardware.
    // Empty units plus installed hardware give the same status, while empty units with no hardware
    // give not_detected.
    const std::vector<Case> cases = {
        {"stopped", std::nullopt, ServiceState::stopped, fine, DetectionStatus::service_stopped},
        {"unavailable", std::nullopt, ServiceState::unavailable, none,
         DetectionStatus::service_unavailable},
        {"framework failed", std::nullopt, ServiceState::running, troubled,
         DetectionStatus::failed},
        {"a private unit", Units({unit(1, false), unit(2, true)}), ServiceState::running, troubled,
         DetectionStatus::ready},
        {"system units only", Units({unit(1, false)}), ServiceState::running, none,
         DetectionStatus::no_private_pool},
        {"missing before problem", Units(std::vector<ReaderDescription>{}), ServiceState::running,
         troubled, DetectionStatus::missing_driver},
        {"problem", Units(std::vector<ReaderDescription>{}), ServiceState::running, problem,
         DetectionStatus::driver_problem},
        {"hardware, no units", Units(std::vector<ReaderDescription>{}), ServiceState::running, fine,
         DetectionStatus::no_private_pool},
        {"nothing", Units(std::vector<ReaderDescription>{}), ServiceState::running, none,
         DetectionStatus::not_detected},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wbf_check_state(c.units, c.service, c.hardware), c.state) << c.label;
    }
}

// Runtime failures and NotSupported map straight to their own status. An empty list or
// DiscoveryFailed falls back to hardware carrying the SecuGen hint: missing beats problem.
// Unhinted hardware is ignored, so another vendor's missing driver still gives not_detected.
TEST(SecugenCheckState, MapsListsFailuresAndHintedHardware) {
    using F = SecugenListingFailure;
    using Hardware = std::vector<HardwareItem>;
    const SecugenListingResult empty{std::vector<ReaderDescription>{}};
    // Wraps a failure code in the unexpected arm of the listing result.
    const auto failure = [](F f) { return SecugenListingResult(std::unexpected(f)); };
    const Hardware none;
    const Hardware sg_missing{item(DriverState::problem, true), item(DriverState::missing, true)};
    const Hardware sg_problem{item(DriverState::problem, true)};
    // The missing driver here belongs to non-SecuGen hardware, while the SecuGen-hinted item is
    // installed, so no hinted trouble exists.
    const Hardware other_missing{item(DriverState::missing), item(DriverState::installed, true)};
    struct Case {
        std::string label;
        SecugenListingResult devices;
        Hardware hardware;
        DetectionStatus state;
    };
    // DiscoveryFailed gives failed only when no hinted missing or problem driver exists.
    // Disconnected is reported as not_detected instead of as an error.
    const std::vector<Case> cases = {
        {"a device", SecugenListingResult({secugen_device(0)}), sg_missing, DetectionStatus::ready},
        {"runtime missing", failure(F::RuntimeMissing), sg_missing,
         DetectionStatus::runtime_missing},
        {"runtime unavailable", failure(F::RuntimeUnavailable), none,
         DetectionStatus::runtime_unavailable},
        {"not supported", failure(F::NotSupported), sg_problem, DetectionStatus::not_supported},
        {"empty, hinted missing", empty, sg_missing, DetectionStatus::missing_driver},
        {"empty, hinted problem", empty, sg_problem, DetectionStatus::driver_problem},
        {"discovery failed, hinted missing", failure(F::DiscoveryFailed), sg_missing,
         DetectionStatus::missing_driver},
        {"another vendor's missing driver", empty, other_missing, DetectionStatus::not_detected},
        {"empty", empty, none, DetectionStatus::not_detected},
        {"driver problem", failure(F::DriverProblem), none, DetectionStatus::driver_problem},
        {"disconnected", failure(F::Disconnected), none, DetectionStatus::not_detected},
        {"discovery failed", failure(F::DiscoveryFailed), other_missing, DetectionStatus::failed},
        {"cancelled", failure(F::Cancelled), none, DetectionStatus::failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secugen_check_state(c.devices, c.hardware), c.state) << c.label;
    }
}

// System-pool units are removed. Private units get a normalised manufacturer, or "Manufacturer" if
// none matches. They also get a fixed model, a "Windows unit N" description and the private
// adapter name. SecuGen devices pass through unchanged after the WBF units.
TEST(CollectDetectedReaders, DropsSystemPoolUnitsAndRelabels) {
    const std::vector<ReaderDescription> units{
        unit(1, false, "Synaptics"),
        unit(2, true, "Shenzhen Goodix Technology"),
        unit(9, true, "Acme \"Sensors\""),
    };
    const std::vector<ReaderDescription> devices{secugen_device(0), secugen_device(3)};
    const std::vector<ReaderDescription> expected{
        {2, "Goodix", "Private-pool fingerprint reader", "Windows unit 2", "windows-wbf-private",
         true},
        {9, "Manufacturer", "Private-pool fingerprint reader", "Windows unit 9",
         "windows-wbf-private", true},
        {0, "SecuGen", "FDx USB reader", "USB index 0", "secugen-fdx", false},
        {3, "SecuGen", "FDx USB reader", "USB index 3", "secugen-fdx", false},
    };
    EXPECT_EQ(collect_detected_readers(units, devices), expected);
}

// WBF units come first, then SecuGen devices, cut to 256 entries in total. Here ids 101 to 300
// give 200 private units, leaving room for 56 devices, indices 0 to 55.
TEST(CollectDetectedReaders, KeepsTheFirst256InOrder) {
    std::vector<ReaderDescription> units;
    for (std::uint32_t id = 1; id <= 300; ++id) {
        units.push_back(unit(id, id > 100));  // 200 private units
    }
    std::vector<ReaderDescription> devices;
    for (std::uint32_t index = 0; index < 100; ++index) {
        devices.push_back(secugen_device(index));
    }
    const auto readers = collect_detected_readers(units, devices);
    ASSERT_EQ(readers.size(), 256u);
    EXPECT_EQ(readers.front().id, 101u);
    EXPECT_EQ(readers[199].description, "Windows unit 300");
    EXPECT_EQ(readers[200].description, "USB index 0");
    EXPECT_EQ(readers.back().description, "USB index 55");
}

// The index loop relies on DetectionStatus values running from zero in exactly this order; each
// serializer returns a quoted JSON string.
TEST(DetectionEnums, WrittenAsTheirTexts) {
    const std::vector<std::string> statuses{
        "ready",           "not-detected",        "missing-driver",  "driver-problem",
        "service-stopped", "service-unavailable", "runtime-missing", "runtime-unavailable",
        "no-private-pool", "not-supported",       "failed",          "incomplete"};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(serialize_detection_status(static_cast<DetectionStatus>(i)),
                  "\"" + statuses[i] + "\"");
    }
    EXPECT_EQ(serialize_driver_state(DriverState::installed), "\"installed\"");
    EXPECT_EQ(serialize_driver_state(DriverState::missing), "\"missing\"");
    EXPECT_EQ(serialize_driver_state(DriverState::problem), "\"problem\"");
    EXPECT_EQ(serialize_driver_state(DriverState::unknown), "\"unknown\"");
    EXPECT_EQ(serialize_service_state(ServiceState::running), "\"running\"");
    EXPECT_EQ(serialize_service_state(ServiceState::stopped), "\"stopped\"");
    EXPECT_EQ(serialize_service_state(ServiceState::unavailable), "\"unavailable\"");
}

// Fields appear in a fixed order, after constant version and platform members. Absent versions and
// hints are written as null rather than left out.
TEST(SerializeDetectionReport, MembersInDeclarationOrderWithNulls) {
    DetectionReport report;
    report.inventory = DetectionStatus::incomplete;
    report.biometric_service = ServiceState::stopped;
    report.hardware = {
        *build_hardware_item(true, "SecuGen Corp.", "SecuGen", "3.8.1.0", DriverState::installed),
        *build_hardware_item(true, "Acme", "", "", DriverState::unknown),
    };
    report.checks = {{"windows-wbf-private", DetectionStatus::service_stopped},
                     {"secugen-fdx", DetectionStatus::ready}};
    // label_detected_reader leaves a SecuGen device's fields as they were, as the readers array
    // below shows.
    report.readers = {label_detected_reader(secugen_device(0))};
    EXPECT_EQ(
        serialize_detection_report(report),
        R"({"version":1,"platform":"windows","inventory":"incomplete","biometricService":"stopped",)"
        R"("hardware":[{"name":"SecuGen biometric device","manufacturer":"SecuGen",)"
        R"("driverProvider":"SecuGen","driverVersion":"3.8.1.0","driverState":"installed",)"
        R"("adapterHint":"secugen-fdx"},{"name":"Biometric device",)"
        R"("manufacturer":"Unidentified manufacturer","driverProvider":"Not reported",)"
        R"("driverVersion":null,"driverState":"unknown","adapterHint":null}],)"
        R"("checks":[{"adapter":"windows-wbf-private","state":"service-stopped"},)"
        R"({"adapter":"secugen-fdx","state":"ready"}],)"
        R"("readers":[{"id":0,"manufacturer":"SecuGen","model":"FDx USB reader",)"
        R"("description":"USB index 0","adapter":"secugen-fdx","privatePool":false}]})");
}

// A default report has inventory "failed" and service "unavailable". Its empty lists still
// serialise as [] rather than null.
TEST(SerializeDetectionReport, EmptyListsStayArrays) {
    EXPECT_EQ(serialize_detection_report(DetectionReport{}),
              R"({"version":1,"platform":"windows","inventory":"failed",)"
              R"("biometricService":"unavailable","hardware":[],"checks":[],"readers":[]})");
}

}  // namespace
}  // namespace bv::readers
