// A line of /proc/self/mountinfo: whatever bytes the names of a mount hold (its point, its root,
// its source, its type's subtype, all chosen by whoever made it), a line written as the kernel
// writes it reads back as exactly those fields, however many optional fields stand before the
// separator; the one user_id= among the super options reads back as its value, and two of them
// as none; an overlay's layers, written as the kernel writes them, read back as they were given (or
// not at all where a backslash escapes a character of a name). Any other line either is refused or
// reads as fields that, written again, read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/loader/mount_table.hpp"

namespace {

using bv::fuzz::check;
using bv::platform::MountEntry;

// A field as the kernel escapes it: space, tab, line feed and backslash as \ and three octal
// digits.
std::string escaped(std::string_view field) {
    std::string out;
    for (char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            out += '\\';
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        } else {
            out += c;
        }
    }
    return out;
}

std::string line_of(const MountEntry& e, std::string_view optional_fields) {
    return std::to_string(e.id) + " " + std::to_string(e.parent_id) + " " +
           std::to_string(e.major) + ":" + std::to_string(e.minor) + " " + escaped(e.root) + " " +
           escaped(e.mount_point) + " rw,nosuid" + std::string(optional_fields) + " - " +
           escaped(e.type) + " " + escaped(e.source) + " " + e.super_options;
}

// A super option's value as the kernel writes it: comma, space, tab, line feed and backslash as a
// backslash and three octal digits.
std::string escaped_option(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == ',')
            out += "\\054";
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += escaped(std::string_view(&c, 1));
        else
            out += c;
    }
    return out;
}

bool same(const MountEntry& a, const MountEntry& b) {
    return a.id == b.id && a.parent_id == b.parent_id && a.major == b.major && a.minor == b.minor &&
           a.root == b.root && a.mount_point == b.mount_point && a.type == b.type &&
           a.source == b.source && a.super_options == b.super_options;
}

// Super options hold no space and no line feed (the kernel escapes what an option's value holds).
std::string options_text(std::string text) {
    for (char& c : text) {
        if (c == ' ' || c == '\n')
            c = '_';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::fuzz::Input input(data, size);
    MountEntry made;
    made.id = input.u64();
    made.parent_id = input.u32();
    made.major = input.u32();
    made.minor = input.u32();
    made.root = input.text();
    made.mount_point = input.text();
    made.type = input.text();
    if (made.type.empty())
        made.type = "fuse.x";
    made.source = input.text();
    const std::string before = options_text(input.text());
    const std::string after = options_text(input.text());
    const std::string user_id = std::to_string(input.u32());
    const bool twice = input.flag();
    made.super_options =
        "rw," + before + ",user_id=" + user_id + "," + after + (twice ? ",user_id=0" : "");
    std::string optional_fields;
    for (std::uint8_t n = input.byte() % 4; n > 0; --n)
        optional_fields += " shared:" + std::to_string(n);

    const auto read = bv::platform::parse_mountinfo_line(line_of(made, optional_fields));
    check(read.has_value(), "a line written as the kernel writes it is read");
    check(same(*read, made), "its fields read back exactly");
    const auto value = bv::platform::mount_option(read->super_options, "user_id");
    const bool plain = before.find("user_id=") == std::string::npos &&
                       after.find("user_id=") == std::string::npos &&
                       !before.starts_with("user_id=") && !after.starts_with("user_id=");
    if (plain) {
        check(twice ? !value.has_value() : value == std::string_view(user_id),
              "the one user_id= reads back as its value, two as none");
    }

    // An overlay's layers as the kernel writes them: the lower ones joined by ':' in one
    // lowerdir= (a name holding ':' is given escaped, "\\:", which the list then shows), the
    // upper one alone; every value escaped as a field is.
    std::vector<std::string> lower, layers;
    std::string lower_list;
    bool escaped_colon = false;
    for (std::uint8_t n = 1 + input.byte() % 3; n > 0; --n) {
        std::string name = input.text();
        if (name.empty())
            name = "/l";
        std::string given;
        for (char c : name) {
            if (c == ':' || c == '\\') {
                escaped_colon = true;
                given += '\\';
            }
            given += c;
        }
        lower_list += (lower_list.empty() ? "" : ":") + given;
        lower.push_back(name);
    }
    const std::string upper = input.text();
    layers = lower;
    std::string options = "rw,lowerdir=" + escaped_option(lower_list);
    if (!upper.empty()) {
        options += ",upperdir=" + escaped_option(upper) + ",workdir=/w";
        layers.push_back(upper);
    }
    const auto read_layers = bv::platform::overlay_layers(options);
    check(escaped_colon ? !read_layers.has_value() : read_layers == layers,
          "an overlay's layers read back as they were given, or not at all where a backslash "
          "escapes a character of a name");

    const std::string_view raw = input.rest();
    if (const auto entry = bv::platform::parse_mountinfo_line(raw)) {
        const auto again = bv::platform::parse_mountinfo_line(line_of(*entry, ""));
        check(again.has_value() && same(*again, *entry),
              "a line that is read reads back the same once written again");
    }
    return 0;
}
