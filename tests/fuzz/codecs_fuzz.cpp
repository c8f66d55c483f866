// The strict codecs: base64, base64url, UUID, RFC 3339 and UTF-8. Each round trips, and only the
// one canonical spelling of a value decodes (base64 and base64url), or the text read names the
// value written (UUID, RFC 3339); the UTF-8 check agrees with GLib's.
//
// Input: one selector byte ('0' + the codec's place in the table below), then the text.
#include <glib.h>

#include <array>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "records/json_rules.hpp"
#include "records/json_value.hpp"
#include "records/text_rules.hpp"
#include "util/base64.hpp"
#include "util/rfc3339.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace {

using bv::fuzz::check;

void base64(std::string_view text) {
    if (auto decoded = bv::base64_decode(text))
        check(bv::base64_encode(*decoded) == text, "only canonical base64 decodes");
    auto again = bv::base64_decode(bv::base64_encode(bv::as_bytes(text)));
    check(again && *again == bv::Bytes(text.begin(), text.end()), "base64 round trips");
}

void base64url(std::string_view text) {
    if (auto decoded = bv::base64url_decode(text))
        check(bv::base64url_encode(*decoded) == text, "only canonical base64url decodes");
    auto again = bv::base64url_decode(bv::base64url_encode(bv::as_bytes(text)));
    check(again && *again == bv::Bytes(text.begin(), text.end()), "base64url round trips");
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void uuid(std::string_view text) {
    auto id = bv::parse_uuid(text);
    if (!id)
        return;
    const std::string written = id->to_string();
    check(written.size() == 36, "a UUID is written in 36 characters");
    check(bv::parse_uuid(written) == id, "a written UUID reads back");
    // The digits read are the digits written, whichever of the four forms held them.
    std::string digits;
    for (char c : text.size() == 45 ? text.substr(9) : text) {
        if (c != '-' && c != '{' && c != '}')
            digits += lower(c);
    }
    check(digits == id->to_simple(), "a UUID reads the digits it was given");
    if (text.size() == 36 && std::ranges::all_of(text, [](char c) { return c == lower(c); }))
        check(written == text, "the canonical form is written as it was read");
}

void rfc3339(std::string_view text) {
    auto instant = bv::parse_rfc3339(text);
    if (!instant)
        return;
    check(instant->nanos < 1'000'000'000, "nanoseconds stay below one second");
    const std::int64_t millis = instant->seconds * 1000 + instant->nanos / 1'000'000;
    const std::string written = bv::format_rfc3339_millis(millis);
    auto back = bv::parse_rfc3339(written);
    check(back && back->seconds == instant->seconds &&
              back->nanos == instant->nanos / 1'000'000 * 1'000'000,
          "a written time reads back to the same millisecond");
    check(bv::format_rfc3339_millis(back->seconds * 1000 + back->nanos / 1'000'000) == written,
          "a written time is written again the same");
    // The program's own form is read as exactly the time it names.
    const bool leap = text.substr(17, 2) == "60";
    if (text.size() == 24 && text[10] == 'T' && text[23] == 'Z' && !leap)
        check(written == text, "the written form reads as the time it names");
    // A leap second is only ever the last second of a UTC day, whatever the offset.
    if (leap)
        check(((instant->seconds % 86400) + 86400) % 86400 == 0, "a second of 60 ends a UTC day");
}

void utf8(std::string_view text) {
    const bool valid = bv::is_valid_utf8(text);
    if (text.find('\0') == std::string_view::npos) {
        check(valid == static_cast<bool>(g_utf8_validate_len(
                           text.data(), static_cast<gssize>(text.size()), nullptr)),
              "the UTF-8 check agrees with GLib");
    }
    // A JSON string written from any text parses, and gives the text back when it was valid.
    std::string json;
    bv::records::append_json_string(json, text);
    auto parsed = bv::records::parse_json_value(json);
    check(parsed && parsed->is_string(), "a written JSON string parses");
    if (valid) {
        check(parsed->get_ref<const std::string&>() == text, "a written JSON string reads back");
        std::string again;
        bv::for_each_code_point(text, [&again](char32_t cp) {
            check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "code points are scalar values");
            gchar buf[6];
            gint n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
            again.append(buf, static_cast<std::size_t>(n));
        });
        check(again == text, "the code points of valid text encode back to it");
        auto trimmed = bv::records::trim_white_space(text);
        check(bv::records::is_blank(text) == trimmed.empty(), "blank text trims to nothing");
    }
}

constexpr std::array<void (*)(std::string_view), 5> kTargets = {base64, base64url, uuid, rfc3339,
                                                                utf8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto selector = static_cast<std::uint8_t>(data[0] - '0') % kTargets.size();
    kTargets[selector](bv::fuzz::as_text(data + 1, size - 1));
    return 0;
}
