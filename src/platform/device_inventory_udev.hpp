// The device inventory's call table (platform/device_inventory.hpp) answered from udev, as the
// Linux program has it. Linux has no biometric device class, so the walk's devices are the
// present USB fingerprint readers this computer's drivers know: the ids listed as supported in
// libfprint's hardware-database file, and every device of SecuGen's USB vendor id (driven by the
// vendor's own runtime, which libfprint does not cover).
//
// What each call answers:
// - The set is a snapshot taken when it is made: the matching devices with their manufacturer
//   (the device's own string, else udev's vendor-database name) and driver texts. Nothing is
//   written anywhere. Without a reader list that can be read no set is made: which devices
//   libfprint drives would be unknown, and a walk of SecuGen's readers alone would pass for a
//   whole one.
// - Registry properties: the manufacturer and the driver key (the user-space driver's name; these
//   readers normally have no kernel driver bound, and that is no fault). Device properties: the
//   driver provider ("libfprint", or "SecuGen" for the vendor's readers) and, for libfprint's
//   readers, libfprint's version. Every other property is absent.
// - The node status is read live: a device gone since the snapshot (or replaced by another) is no
//   such node; a device whose node this user cannot open for reading and writing has a problem
//   (so the report says a driver problem, never "working"); otherwise it is started.
// - The biometric service is whether the reader host starts and lists its devices, as the seam
//   given in the sources says: usable is a running service; not usable, or no seam, is no such
//   service.
//
// The table's calls carry no context, so the sources are one process-wide setting; the program
// sets them once as it starts. Thread-safe; the last error is per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_inventory.hpp"

namespace bv::platform {

// SecuGen's USB vendor id.
inline constexpr std::uint16_t kSecugenUsbVendor = 0x1162;

// Where libfprint installs its list of supported readers, newest layout first.
inline constexpr std::string_view kLibfprintReaderListFiles[] = {
    "/usr/lib/udev/hwdb.d/60-autosuspend-libfprint-2.hwdb",
    "/lib/udev/hwdb.d/60-autosuspend-libfprint-2.hwdb",
};

// The largest reader list read; a longer file counts as unreadable.
inline constexpr std::size_t kMaxReaderListBytes = 1024 * 1024;

// The version of libfprint this program was built with.
std::string_view libfprint_build_version();

struct UdevInventorySources {
    // Whether the reader host starts and lists its devices. Called on the detection thread each
    // time the service is opened; empty counts as "not usable".
    std::function<bool()> biometric_service_usable;
    // The reader list files, tried in order; the first that can be read is used
    // (read_libfprint_reader_list).
    std::vector<std::filesystem::path> reader_list_files{std::begin(kLibfprintReaderListFiles),
                                                         std::end(kLibfprintReaderListFiles)};
    // Reported as the driver version of libfprint's readers (none when empty).
    std::string libfprint_version{libfprint_build_version()};
};

// Replaces the process-wide sources; calls already running keep what they started with.
void set_udev_inventory_sources(UdevInventorySources sources);

// The table. Until sources are set it answers with default-made ones (no service seam).
const DeviceInventoryApi& udev_device_inventory();

// ---------------------------------------------------------------------------------------------
// The readers of outside text the table uses, exposed for tests and fuzzing.

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;

    friend auto operator<=>(const UsbId&, const UsbId&) = default;
};

// The supported ids of a libfprint hardware-database text, each with its libfprint driver name.
// Only match lines "usb:v<4 hex>p<4 hex>*" of a record introduced by the comment
// "# Supported by libfprint driver <name>" count (name: 1 to 64 of A-Z a-z 0-9 _ -); any other
// comment or a blank line ends that record, so the list of known unsupported devices is never
// read as supported. The first driver named for an id is kept.
std::map<UsbId, std::string> parse_libfprint_reader_list(std::string_view text);

// The supported ids of the first of `files` that can be read: a regular file (anything else is
// refused without waiting on it, so a FIFO never blocks) of at most kMaxReaderListBytes that
// names at least one supported id (libfprint's own list always does; one that names none is
// damaged). None when no file can be read.
std::optional<std::map<UsbId, std::string>> read_libfprint_reader_list(
    const std::vector<std::filesystem::path>& files);

// The udev rules that let the user of the active local session open every reader this program
// drives: each id of `supported` and every device of SecuGen's vendor id, tagged "uaccess". The
// file must sort before the seat rules that turn the tag into the session user's access.
std::string reader_access_rules(const std::map<UsbId, std::string>& supported);

// A sysfs id attribute ("04f3"): exactly four hexadecimal digits.
std::optional<std::uint16_t> parse_usb_id_attribute(std::string_view text);

// A text as a string property value: UTF-16 little-endian units with a closing NUL. None for text
// that is not valid UTF-8 or holds a NUL.
std::optional<std::vector<std::uint8_t>> wide_property_value(std::string_view utf8);

}  // namespace bv::platform
