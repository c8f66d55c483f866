// The strict reader of a terminal's device-information XML: it finds the serial number and model
// that the terminal reports about itself, and refuses everything it cannot read with certainty.
//
// Promises:
// - UTF-8 only; at most 1,024 reads (the XML declaration, a document type declaration, each
//   start, end or empty-element tag, comment, processing instruction, CDATA section, text run
//   and reference, and the end of input each count one); at most 16 levels of elements; each
//   identity field at most 128 bytes.
// - A document type declaration is refused as soon as it starts, before any entity in it is
//   defined; nothing external is ever loaded.
// - Names are compared by local name (after a namespace prefix), case-sensitively.
// - Every failure is one fixed sentence; nothing of the input is echoed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace bv::readers {

inline constexpr std::size_t kDeviceInfoReadMax = 1'024;
inline constexpr std::size_t kDeviceInfoDepthMax = 16;
inline constexpr std::size_t kIdentityFieldMax = 128;

namespace identity_sentence {
inline constexpr std::string_view kNotXml = "The terminal identity was not valid XML.";
inline constexpr std::string_view kTooComplex = "The terminal identity was too complex.";
inline constexpr std::string_view kNested =
    "The terminal identity contains nested identity fields.";
inline constexpr std::string_view kInvalidRoot =
    "The terminal returned an invalid device identity.";
inline constexpr std::string_view kConflicting =
    "The terminal returned conflicting identity fields.";
inline constexpr std::string_view kInvalidContent =
    "The terminal returned invalid identity content.";
inline constexpr std::string_view kInvalid = "The terminal identity was invalid.";
inline constexpr std::string_view kUnsupportedEntity =
    "The terminal identity contains an unsupported entity.";
inline constexpr std::string_view kDocumentDeclaration =
    "The terminal identity contains an unsupported document declaration.";
inline constexpr std::string_view kMissingFields =
    "The terminal did not provide a valid serial number and model.";
}  // namespace identity_sentence

// What a terminal says about itself: both texts trimmed of surrounding white space.
struct TerminalIdentity {
    std::string serial_number;
    std::string model;

    friend bool operator==(const TerminalIdentity&, const TerminalIdentity&) = default;
};

// The sentence of an identity that cannot be trusted.
std::string terminal_identity_invalid_error();

// Reads the answer to the device-information request.
std::expected<TerminalIdentity, std::string> parse_device_info_xml(std::string_view body);

// The same, also giving the number of reads it made (for the fuzz target's bound).
std::expected<TerminalIdentity, std::string> parse_device_info_xml(std::string_view body,
                                                                   std::size_t& reads);

}  // namespace bv::readers
