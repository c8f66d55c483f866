// The outside texts of the udev device inventory. libfprint's reader list: reading is stable,
// every id read has its match line in the text, every driver name keeps to its rule, the ids
// written back as a list read back the same, and the access rules made from them hold one rule
// line per id (SecuGen's vendor rule standing for that vendor's ids) and nothing the text wrote.
// The same text as a list file reads to the same ids, or to none when it names no reader.
// The first four bytes as a sysfs id attribute: read exactly when they are four hexadecimal digits,
// to their value. The whole input as a device string: handed out as a property value exactly when
// it is UTF-8 without a NUL, and then read back as the same text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/device_inventory_udev.hpp"
#include "readers/reader_detection_rules.hpp"

namespace {

using bv::fuzz::check;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string match_line(const bv::platform::UsbId& id) {
    char line[32];
    std::snprintf(line, sizeof line, "usb:v%04xp%04x*", id.vendor, id.product);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bv::platform;
    const std::string_view text = bv::fuzz::as_text(data, size);

    const auto ids = parse_libfprint_reader_list(text);
    check(ids == parse_libfprint_reader_list(text), "the list reads the same twice");
    const std::string lowered = lower(text);
    std::string written;
    for (const auto& [id, driver] : ids) {
        check(lowered.find(match_line(id)) != std::string::npos, "an id has its match line");
        check(!driver.empty() && driver.size() <= 64 &&
                  std::all_of(driver.begin(), driver.end(),
                              [](char c) {
                                  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                         c == '-';
                              }),
              "a driver name keeps to its rule");
        written += "# Supported by libfprint driver " + driver + "\n" + match_line(id) +
                   "\n ID_AUTOSUSPEND=1\n\n";
    }
    check(parse_libfprint_reader_list(written) == ids, "the ids written back read the same");

    // As a file (in memory, reached by its /proc path like any other path).
    if (const int fd = ::memfd_create("reader-list", MFD_CLOEXEC); fd >= 0) {
        const bool written_whole =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (written_whole && text.size() <= kMaxReaderListBytes) {
            const auto read = read_libfprint_reader_list({"/proc/self/fd/" + std::to_string(fd)});
            check(ids.empty() ? !read.has_value() : read == ids,
                  "a list file reads to the text's ids, or to none when it names no reader");
        }
        ::close(fd);
    }

    const std::string rules = reader_access_rules(ids);
    std::size_t expected_rules = 1;  // SecuGen's vendor
    for (const auto& [id, driver] : ids) {
        if (id.vendor == kSecugenUsbVendor)
            continue;
        ++expected_rules;
        char rule[96];
        std::snprintf(rule, sizeof rule,
                      "\nATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n",
                      id.vendor, id.product);
        check(rules.find(rule) != std::string::npos, "an id has its access rule");
    }
    std::size_t tagged = 0;
    for (std::size_t at = rules.find("TAG+="); at != std::string::npos;
         at = rules.find("TAG+=", at + 1))
        ++tagged;
    check(tagged == expected_rules, "one access rule per id and SecuGen's vendor");
    check(std::all_of(rules.begin(), rules.end(),
                      [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); }),
          "the rules are plain printable lines");

    const std::string_view attribute = text.substr(0, 4);
    const auto value = parse_usb_id_attribute(attribute);
    const bool four_hex =
        attribute.size() == 4 && std::all_of(attribute.begin(), attribute.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        });
    check(value.has_value() == four_hex, "an id attribute reads exactly when it is four digits");
    if (value) {
        char back[5];
        std::snprintf(back, sizeof back, "%04x", *value);
        check(lower(attribute) == back, "an id attribute reads to its value");
    }

    const auto wide = wide_property_value(text);
    check(
        wide.has_value() == (bv::is_valid_utf8(text) && text.find('\0') == std::string_view::npos),
        "a device string is handed out exactly when it is UTF-8 without a NUL");
    if (wide && wide->size() <= bv::readers::kMaxPropertyBytes) {
        check(bv::readers::wide_property_text(*wide) == std::string(text),
              "a device string reads back as itself");
    }
    return 0;
}
