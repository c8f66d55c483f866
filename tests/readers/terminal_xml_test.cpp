// The device-information reader: its sentences, its read allowance and its entity rules.
#include <gtest/gtest.h>

#include <string>

#include "readers/terminal_xml.hpp"

namespace bv::readers {
namespace {

namespace s = identity_sentence;

// Wraps the members in an XML declaration and a DeviceInfo root and ends with a line break.
// device("") gives a root with no fields, which several error cases build on.
std::string device(std::string_view inside) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeviceInfo>" + std::string(inside) +
           "</DeviceInfo>\n";
}

// Each case names an input and either the sentence parse_device_info_xml must return or, when
// expected is empty, the serial number and model it must yield. Those default to ACT0000 and
// AC-T100, and the plain case shows that the spaces around the serial are trimmed.
TEST(TerminalXml, Table) {
    // Empty, so cases marked ok convert to an empty expected view, which the loop takes as
    // acceptance.
    const std::string ok;  // accepted
    struct Case {
        const char* name;
        std::string xml;
        std::string_view expected;  // empty: accepted
        std::string serial = "ACT0000";
        std::string model = "AC-T100";
    } cases[] = {
        {"plain", device("<serialNumber>  ACT0000 </serialNumber><model>AC-T100</model>"), ok},
        {"namespaced, with other members",
         "<hik:DeviceInfo xmlns:hik=\"urn:x\"><deviceName>Door</deviceName>"
         "<hik:serialNumber>ACT0000</hik:serialNumber><hik:model>AC-T100</hik:model>"
         "</hik:DeviceInfo>",
         ok},
        {"amp and a character reference",
         device("<serialNumber>ACT0000</serialNumber>"
                "<model>A&amp;B&#x43;</model>"),
         ok, "ACT0000", "A&BC"},
        {"cdata in the field",
         device("<serialNumber><![CDATA[ACT0000]]></serialNumber>"
                "<model>AC-T100</model><!-- c --><?pi x?>"),
         ok},
        {"empty serial then a real one",
         device("<serialNumber/><serialNumber>ACT0000</serialNumber><model>AC-T100</model>"), ok},
        {"unknown entity outside the fields",
         device("<serialNumber>ACT0000</serialNumber>&nbsp;<model>AC-T100</model>"), ok},
        {"doctype", "<!DOCTYPE DeviceInfo [<!ENTITY x \"y\">]>" + device(""),
         s::kDocumentDeclaration},
        {"doctype after the declaration",
         "<?xml version=\"1.0\"?><!DOCTYPE DeviceInfo SYSTEM \"http://127.0.0.1/x.dtd\">" +
             device("<serialNumber>A</serialNumber><model>B</model>").substr(22),
         s::kDocumentDeclaration},
        {"unknown entity inside a field",
         device("<serialNumber>ACT0000</serialNumber><model>A&nbsp;B</model>"),
         s::kUnsupportedEntity},
        {"two serial numbers with the same text",
         device("<serialNumber>ACT0000</serialNumber><serialNumber>ACT0000</serialNumber>"
                "<model>AC-T100</model>"),
         s::kConflicting},
        {"nested field", device("<serialNumber><model>x</model></serialNumber>"), s::kNested},
        {"other root", "<Device><serialNumber>A</serialNumber><model>B</model></Device>",
         s::kInvalidRoot},
        {"empty root", "<DeviceInfo/>", s::kMissingFields},
        {"second root after the first", device("") + "<DeviceInfo></DeviceInfo>", s::kInvalidRoot},
        {"text after the root", device("<serialNumber>A</serialNumber><model>B</model>") + "tail",
         s::kInvalidContent},
        {"text before the root", "junk<DeviceInfo><serialNumber>A</serialNumber></DeviceInfo>",
         s::kInvalidContent},
        {"no model", device("<serialNumber>A</serialNumber>"), s::kMissingFields},
        {"blank model", device("<serialNumber>A</serialNumber><model> \xe3\x80\x80 </model>"),
         s::kMissingFields},
        {"serial too long", device("<serialNumber>" + std::string(129, 'a') + "</serialNumber>"),
         s::kInvalid},
        {"serial of 128 bytes",
         device("<serialNumber>" + std::string(128, 'a') + "</serialNumber><model>B</model>"), ok,
         std::string(128, 'a'), "B"},
        {"bad character reference in a field",
         device("<serialNumber>&#0;</serialNumber><model>B</model>"), s::kInvalid},
        {"control character from a reference",
         device("<serialNumber>A&#x85;B</serialNumber><model>B</model>"), s::kMissingFields},
        {"mismatched end tag", "<DeviceInfo><model>B</serialNumber></DeviceInfo>", s::kNotXml},
        {"not UTF-8", device("<serialNumber>\xff</serialNumber>"), s::kNotXml},
        {"empty input", "", s::kMissingFields},
        {"unclosed root", "<DeviceInfo><serialNumber>A</serialNumber>", s::kMissingFields},
        {"seventeen levels",
         "<DeviceInfo>" + std::string(0, ' ') +
             [] {
                 // Sixteen nested a elements under the root make seventeen open levels, one past
                 // the depth SixteenLevelsPass accepts. The document is never closed, yet depth is
                 // reported rather than missing fields.
                 std::string deep;
                 for (int i = 0; i < 16; ++i)
                     deep += "<a>";
                 return deep;
             }(),
         s::kTooComplex},
    };
    // SCOPED_TRACE attaches the case name to every failure inside the loop, since all cases share
    // one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto identity = parse_device_info_xml(c.xml);
        if (c.expected.empty()) {
            ASSERT_TRUE(identity.has_value()) << identity.error();
            EXPECT_EQ(identity->serial_number, c.serial);
            EXPECT_EQ(identity->model, c.model);
        } else {
            // The exact sentence constant is compared on refusal, so a case can tell kInvalid (a
            // 129-byte serial) from kMissingFields (a blank model).
            ASSERT_FALSE(identity.has_value());
            EXPECT_EQ(identity.error(), c.expected);
        }
    }
}

// Sixteen levels pass.
TEST(TerminalXml, SixteenLevelsPass) {
    // Fifteen a levels inside the root reach sixteen open elements at the deepest point. The
    // fields follow at depth two once those levels close.
    std::string inner;
    for (int i = 0; i < 15; ++i)
        inner += "<a>";
    for (int i = 0; i < 15; ++i)
        inner += "</a>";
    auto identity =
        parse_device_info_xml(device(inner + "<serialNumber>A</serialNumber><model>B</model>"));
    EXPECT_TRUE(identity.has_value());
}

// Reads: the root's start and end, each field's start, text and end, and the end of input make
// 9; each comment adds one. 1,024 reads pass, a 1,025th fails.
TEST(TerminalXml, ReadAllowance) {
    // Builds a valid document costing nine reads and appends one empty comment per requested
    // count, each costing one read.
    const auto document = [](std::size_t comments) {
        std::string xml = "<DeviceInfo><serialNumber>A</serialNumber><model>B</model>";
        for (std::size_t i = 0; i < comments; ++i)
            xml += "<!---->";
        return xml + "</DeviceInfo>";
    };
    std::size_t reads = 0;
    // kDeviceInfoReadMax - 9 comments plus the nine base reads land exactly on the allowance, and
    // the reads out-parameter must report that total.
    auto at_limit = parse_device_info_xml(document(kDeviceInfoReadMax - 9), reads);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    EXPECT_EQ(reads, kDeviceInfoReadMax);
    // One more comment makes kDeviceInfoReadMax + 1 reads. That must fail as too complex even
    // though the document is well formed.
    auto over = parse_device_info_xml(document(kDeviceInfoReadMax - 8), reads);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), s::kTooComplex);
}

// Text split by a reference is three reads; one run of text is one read however expat splits it
// (it reports a line break apart).
TEST(TerminalXml, TextRunsAndReferencesCountSeparately) {
    // Parses a document with an extra deviceName element around the given text and returns the
    // reads counted. The base is 12: root start and end 2, three elements of start, text and end
    // 9, and end of input 1.
    const auto reads_of = [](std::string_view name_text) {
        std::size_t reads = 0;
        auto identity = parse_device_info_xml("<DeviceInfo><deviceName>" + std::string(name_text) +
                                                  "</deviceName><serialNumber>A</serialNumber>"
                                                  "<model>M</model></DeviceInfo>",
                                              reads);
        EXPECT_TRUE(identity.has_value());
        return reads;
    };
    // The line break splits the run inside the parser, but the count stays 12 because the pieces
    // form one text run.
    EXPECT_EQ(reads_of("AB\r\nCD"), 12u);
    // The reference splits the text into text, reference and text, three reads where one stood: 12
    // - 1 + 3 = 14.
    EXPECT_EQ(reads_of("AB&amp;CD"), 14u);
}

}  // namespace
}  // namespace bv::readers
