/*
 * Implements the device inventory's call table on Linux, answering each call from udev and from
 * libfprint's list of supported readers. The text helpers turn that list into a map from USB id to
 * driver name, read it from the first usable file, and build udev access rules from it. All table
 * state sits in one mutex-guarded registry. get_class_devs takes a snapshot of the present readers
 * into a numbered set, which enum_device_info and the property calls read until the set is
 * destroyed, while get_dev_node_status checks the device again live. Service handles are
 * bookkeeping only, and the last error is kept per thread.
 */
#include "platform/device_inventory_udev.hpp"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "util/utf8.hpp"

#ifndef BV_LIBFPRINT_VERSION
#error "BV_LIBFPRINT_VERSION names the libfprint version of the build (cmake/deps-udev.cmake)"
#endif

namespace bv::platform {

// The #error above makes sure the macro is defined, so this returns the version text fixed when
// the program was built.
std::string_view libfprint_build_version() {
    return BV_LIBFPRINT_VERSION;
}

// ---------------------------------------------------------------------------------------------
// Outside text.

namespace {

// The driver name follows this prefix directly, including its trailing space.
constexpr std::string_view kSupportedComment = "# Supported by libfprint driver ";
// A longer name makes supported_driver reject the comment line, so the match lines after it get no
// driver.
constexpr std::size_t kMaxDriverName = 64;

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// Takes exactly four hex digits in either case: "04F3" gives 0x04F3, while "4F3" or "04G3" give
// none. The value cannot pass 0xFFFF, so the cast loses nothing.
std::optional<std::uint16_t> four_hex(std::string_view text) {
    if (text.size() != 4)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        const auto digit = hex_digit(c);
        if (!digit)
            return std::nullopt;
        value = value * 16 + *digit;
    }
    return static_cast<std::uint16_t>(value);
}

// Dropping a trailing CR lets CRLF files parse; leading whitespace is kept.
std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool driver_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The driver a comment line names, when it is the supported-driver comment.
std::optional<std::string> supported_driver(std::string_view line) {
    // For example, "# Supported by libfprint driver elan" gives "elan". Any other comment line
    // gives none, and the caller uses that to clear the current driver.
    if (!line.starts_with(kSupportedComment))
        return std::nullopt;
    const std::string_view name = line.substr(kSupportedComment.size());
    if (name.empty() || name.size() > kMaxDriverName ||
        !std::all_of(name.begin(), name.end(), driver_name_char))
        return std::nullopt;
    return std::string(name);
}

// "usb:v04F3p0C03*"
std::optional<UsbId> match_line_id(std::string_view line) {
    // Takes exactly 15 characters: "usb:v", four hex digits, 'p', four hex digits, '*'. The
    // example gives vendor 0x04F3 and product 0x0C03. A line with anything more, such as further
    // match fields, is rejected.
    if (line.size() != 15 || !line.starts_with("usb:v") || line[9] != 'p' || line[14] != '*')
        return std::nullopt;
    const auto vendor = four_hex(line.substr(5, 4));
    const auto product = four_hex(line.substr(10, 4));
    if (!vendor || !product)
        return std::nullopt;
    return UsbId{*vendor, *product};
}

}  // namespace

// A supported-driver comment sets the current driver. A blank line or any other comment line
// clears it. Match lines add their id only while a driver is set. Other lines are skipped without
// clearing it. When an id appears twice, emplace keeps the first driver.
std::map<UsbId, std::string> parse_libfprint_reader_list(std::string_view text) {
    std::map<UsbId, std::string> ids;
    std::optional<std::string> driver;
    while (!text.empty()) {
        // With no newline left, end is npos: substr takes the rest and remove_prefix empties the
        // text, which ends the loop.
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_end(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A line of spaces and tabs counts as blank.
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            driver.reset();  // a blank line ends the record
        } else if (line.front() == '#') {
            driver = supported_driver(line);
        } else if (driver) {
            if (const auto id = match_line_id(line))
                ids.emplace(*id, *driver);
        }
    }
    return ids;
}

namespace {

// Closes the descriptor on every return path after the open.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The whole text of a regular file of at most kMaxReaderListBytes; none for anything else. Only
// what is a regular file is opened (a device node is never opened at all), and the open never
// waits: a FIFO swapped in after the check is refused by its type once open. The buffer is the
// file's own size; a file that grows while it is read is read up to one byte past the limit.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& file) {
    // The stat comes before the open, so a device node or FIFO is refused without being opened.
    // O_NONBLOCK keeps an open of a FIFO swapped in afterwards from waiting.
    struct stat seen {};
    if (::stat(file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return std::nullopt;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const FdCloser closer{fd};
    struct stat st {};
    // Checks the opened file itself, since the path may name something else by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxReaderListBytes)
        return std::nullopt;
    // The buffer starts at the file's size. If the file has shrunk, read returns 0 early and the
    // final resize trims the buffer.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t size = 0;
    for (;;) {
        // A full buffer needs one more read to see end of file. For a 100-byte file, the first
        // read fills 100 bytes; the buffer then grows to min(limit + 1, max(200, 4096)), and the
        // next read returns 0. A file reporting size 0 also grows to 4096 here.
        if (size == text.size()) {
            // A full buffer already at limit + 1 bytes means the file is over the limit.
            if (text.size() > kMaxReaderListBytes)
                return std::nullopt;
            // Grown since fstat (or the last read): one more piece, never past the limit + 1.
            text.resize(std::min(kMaxReaderListBytes + 1, std::max<std::size_t>(size * 2, 4096)));
        }
        const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    if (size > kMaxReaderListBytes)
        return std::nullopt;
    text.resize(size);
    return text;
}

}  // namespace

// Files that cannot be read, or that yield no ids, are skipped. The first file yielding at least
// one id wins. None comes back when every file fails, including when the list is empty.
std::optional<std::map<UsbId, std::string>> read_libfprint_reader_list(
    const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        const auto text = read_small_regular_file(file);
        if (!text)
            continue;
        auto ids = parse_libfprint_reader_list(*text);
        if (!ids.empty())
            return ids;
    }
    return std::nullopt;
}

// The header skips removal events, non-USB entries and USB interfaces by jumping to the end label.
// Every product of the SecuGen vendor gets a single rule. Every other id gets its own rule, under
// a comment naming its driver.
std::string reader_access_rules(const std::map<UsbId, std::string>& supported) {
    std::string rules =
        "# USB fingerprint readers: read and write access for the user of the active local\n"
        "# session. Made from libfprint's list of supported readers when the program was built;\n"
        "# sorts before the seat rules that turn the \"uaccess\" tag into that access.\n"
        "ACTION==\"remove\", GOTO=\"fingerprint_readers_end\"\n"
        "SUBSYSTEM!=\"usb\", GOTO=\"fingerprint_readers_end\"\n"
        "ENV{DEVTYPE}!=\"usb_device\", GOTO=\"fingerprint_readers_end\"\n"
        "\n";
    // Each formatted line with four-digit ids is about 64 bytes, so 96 leaves room.
    char line[96];
    std::snprintf(line, sizeof line,
                  "# SecuGen, every device\nATTR{idVendor}==\"%04x\", TAG+=\"uaccess\"\n",
                  kSecugenUsbVendor);
    rules += line;
    const std::string* driver = nullptr;
    for (const auto& [id, name] : supported) {
        if (id.vendor == kSecugenUsbVendor)
            continue;  // already covered
        // A driver comment is written whenever the name differs from the previous entry's. A
        // driver whose ids are not adjacent in map order therefore gets its comment more than
        // once.
        if (driver == nullptr || *driver != name) {
            rules += "# libfprint driver " + name + "\n";
            driver = &name;
        }
        std::snprintf(line, sizeof line,
                      "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", TAG+=\"uaccess\"\n",
                      id.vendor, id.product);
        rules += line;
    }
    rules += "\nLABEL=\"fingerprint_readers_end\"\n";
    return rules;
}

// Same rule as the list's ids: exactly four hex digits, either case.
std::optional<std::uint16_t> parse_usb_id_attribute(std::string_view text) {
    return four_hex(text);
}

// Turns UTF-8 into NUL-terminated little-endian UTF-16 bytes, the form string properties are
// handed out in. Invalid UTF-8, or a NUL inside the text, gives none, since the NUL would end the
// value early. "é" (U+00E9) gives E9 00 00 00.
std::optional<std::vector<std::uint8_t>> wide_property_value(std::string_view utf8) {
    if (!is_valid_utf8(utf8) || utf8.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    // Low byte first: little-endian.
    const auto unit = [&bytes](char32_t u) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
    };
    for_each_code_point(utf8, [&unit](char32_t cp) {
        if (cp < 0x10000) {
            unit(cp);
        } else {
            // Code points above the BMP become a surrogate pair. For U+1F600: 0x1F600 - 0x10000 =
            // 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        }
    });
    // The terminating NUL unit, so even an empty text gives two bytes.
    unit(0);
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The table.

namespace {

constexpr std::string_view kLibfprintProvider = "libfprint";
constexpr std::string_view kSecugenProvider = "SecuGen";
constexpr std::string_view kSecugenDriver = "SecuGen FDx runtime";

// One deleter with overloads serves all three udev object types.
struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using Udev = std::unique_ptr<udev, UdevUnref>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevUnref>;
using UdevDevice = std::unique_ptr<udev_device, UdevUnref>;

// One reader of a set, as it was when the set was made.
struct Member {
    // 0 until get_class_devs numbers the member; afterwards unique across all open sets.
    std::uint32_t dev_inst = 0;
    // Lets get_dev_node_status find the device again.
    std::string syspath;
    // Compared on the live lookup to catch a syspath now held by another device.
    UsbId id;
    // None when neither the device nor udev's database names a manufacturer; the registry-property
    // call then fails for it.
    std::optional<std::vector<std::uint8_t>> manufacturer;
    std::vector<std::uint8_t> driver;
    std::vector<std::uint8_t> provider;
    // Set only for libfprint readers, and only when a version text is configured.
    std::optional<std::vector<std::uint8_t>> version;
};

enum class HandleKind { manager, service };

struct OpenHandle {
    HandleKind kind = HandleKind::manager;
    // The access asked for at open, checked later by the status query.
    std::uint32_t access = 0;
};

// Every table call shares this state, and touches it only under the mutex. Set handles and service
// handles come from counters that only go up, so a closed handle is never handed out again while
// the process runs.
struct Registry {
    std::mutex mutex;
    UdevInventorySources sources;
    std::map<DevInfoSet, std::vector<Member>> sets;
    DevInfoSet next_set = 0x5e7000;
    // Wraps past 0 back to 1, so a member never gets dev_inst 0.
    std::uint32_t next_dev_inst = 1;
    std::map<ServiceHandle, OpenHandle> handles;
    ServiceHandle next_handle = 0x5c000;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

using Lock = std::lock_guard<std::mutex>;

// Set only by failing calls, so a success leaves the thread's previous value in place.
thread_local std::uint32_t last_error = 0;

Win32Bool fail(std::uint32_t error) {
    last_error = error;
    return 0;
}

// Used for the fixed texts. Text that could not be converted would give an empty value, not none.
std::vector<std::uint8_t> wide_ascii(std::string_view text) {
    return wide_property_value(text).value_or(std::vector<std::uint8_t>{});
}

// A null and an empty attribute count alike as absent.
std::optional<std::string_view> text_of(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string_view(value);
}

// Both attributes must be present and be four hex digits. The same check runs when listing and
// when rechecking a node.
std::optional<UsbId> usb_id_of(udev_device* device) {
    const auto vendor = text_of(udev_device_get_sysattr_value(device, "idVendor"));
    const auto product = text_of(udev_device_get_sysattr_value(device, "idProduct"));
    if (!vendor || !product)
        return std::nullopt;
    const auto v = parse_usb_id_attribute(*vendor);
    const auto p = parse_usb_id_attribute(*product);
    if (!v || !p)
        return std::nullopt;
    return UsbId{*v, *p};
}

// The device's own manufacturer string, else the name udev's vendor database gives its vendor id.
std::optional<std::vector<std::uint8_t>> manufacturer_of(udev_device* device) {
    for (const char* text : {udev_device_get_sysattr_value(device, "manufacturer"),
                             udev_device_get_property_value(device, "ID_VENDOR_FROM_DATABASE")}) {
        if (const auto present = text_of(text)) {
            if (auto value = wide_property_value(*present))
                return value;
        }
    }
    return std::nullopt;
}

// The present readers, in udev's order; none (with the error) when libfprint's reader list
// cannot be read or udev cannot list the USB devices.
std::optional<std::vector<Member>> list_readers(const UdevInventorySources& sources,
                                                std::uint32_t& error) {
    // The list is read afresh for every set. Its failure reports kErrorInvalidData, apart from the
    // udev failures below.
    const auto read = read_libfprint_reader_list(sources.reader_list_files);
    if (!read) {
        error = kErrorInvalidData;
        return std::nullopt;
    }
    const auto& supported = *read;
    // Preset so every later early return reports a general failure.
    error = kErrorGenFailure;
    Udev context(udev_new());
    if (!context)
        return std::nullopt;
    UdevEnumerate enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0)
        return std::nullopt;
    std::vector<Member> members;
    udev_list_entry* entry = nullptr;
    // The usb subsystem also lists interfaces; the devtype check below keeps only whole devices.
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        UdevDevice device(udev_device_new_from_syspath(context.get(), syspath));
        if (!device)
            continue;  // gone since the listing
        const char* devtype = udev_device_get_devtype(device.get());
        if (devtype == nullptr || std::strcmp(devtype, "usb_device") != 0)
            continue;  // an interface or endpoint of a device, not the device
        const auto id = usb_id_of(device.get());
        if (!id)
            continue;
        Member member;
        member.syspath = syspath;
        member.id = *id;
        // SecuGen devices are taken whatever their product, without the list. Other devices must
        // appear in the list, and the rest are skipped.
        if (id->vendor == kSecugenUsbVendor) {
            member.driver = wide_ascii(kSecugenDriver);
            member.provider = wide_ascii(kSecugenProvider);
        } else if (const auto found = supported.find(*id); found != supported.end()) {
            member.driver = wide_ascii(std::string(kLibfprintProvider) + " " + found->second);
            member.provider = wide_ascii(kLibfprintProvider);
            // With an empty version text the member has no version, and asking for the driver
            // version fails with kErrorNotFound.
            if (!sources.libfprint_version.empty())
                member.version = wide_property_value(sources.libfprint_version);
        } else {
            continue;
        }
        member.manufacturer = manufacturer_of(device.get());
        members.push_back(std::move(member));
    }
    return members;
}

// The member a device record names in an open set.
const Member* member_of(Registry& r, DevInfoSet set, const SpDevInfoData* data,
                        std::uint32_t& error) {
    // Checks in this order: the set exists, the record's size field is 32, the node is in that
    // set. The caller holds the mutex, and the pointer is valid only while it does.
    const auto found = r.sets.find(set);
    if (found == r.sets.end()) {
        error = kErrorInvalidHandle;
        return nullptr;
    }
    if (data == nullptr || data->cb_size != sizeof(SpDevInfoData)) {
        error = kErrorInvalidUserBuffer;
        return nullptr;
    }
    for (const Member& member : found->second) {
        if (member.dev_inst == data->dev_inst)
            return &member;
    }
    error = kErrorInvalidParameter;
    return nullptr;
}

// A value the way the system hands one out: the byte count always, the bytes only when they fit
// the buffer.
Win32Bool hand_out(const std::vector<std::uint8_t>& value, std::uint32_t type,
                   std::uint32_t* value_type, std::uint8_t* buffer, std::uint32_t buffer_size,
                   std::uint32_t* required_size) {
    // For a 10-byte value and a buffer_size of 0, required_size gets 10 and the call fails with
    // kErrorInsufficientBuffer, so the caller can retry with 10 bytes. The type is written even on
    // failure. An empty value succeeds with a null buffer.
    const auto size = static_cast<std::uint32_t>(value.size());
    if (required_size != nullptr)
        *required_size = size;
    if (value_type != nullptr)
        *value_type = type;
    if (size > buffer_size || (size > 0 && buffer == nullptr))
        return fail(kErrorInsufficientBuffer);
    std::copy(value.begin(), value.end(), buffer);
    return 1;
}

// Only this one combination of arguments is accepted. The sources are copied under the lock, and
// the listing, which reads files and scans udev, runs without it.
DevInfoSet udev_get_class_devs(const DeviceGuid* class_guid, const char16_t* enumerator,
                               void* parent_window, std::uint32_t flags) {
    // Only the present biometric readers of this computer are known here.
    if (class_guid == nullptr || *class_guid != kDevClassBiometric || enumerator != nullptr ||
        parent_window != nullptr || flags != kDigcfPresent) {
        last_error = kErrorInvalidParameter;
        return kInvalidDevInfoSet;
    }
    Registry& r = registry();
    UdevInventorySources sources;
    {
        Lock lock(r.mutex);
        sources = r.sources;
    }
    std::uint32_t error = 0;
    auto members = list_readers(sources, error);
    if (!members) {
        last_error = error;
        return kInvalidDevInfoSet;
    }
    Lock lock(r.mutex);
    for (Member& member : *members) {
        member.dev_inst = r.next_dev_inst++;
        if (r.next_dev_inst == 0)
            r.next_dev_inst = 1;
    }
    // Every successful call makes a new set, even with the same readers, and it stays until
    // destroy_device_info_list.
    const DevInfoSet set = r.next_set++;
    r.sets.emplace(set, std::move(*members));
    return set;
}

// The index counts from 0, and kErrorNoMoreItems past the last member ends an enumeration. The
// record's size field is left as the caller set it.
Win32Bool udev_enum_device_info(DevInfoSet set, std::uint32_t index, SpDevInfoData* data) {
    Registry& r = registry();
    Lock lock(r.mutex);
    const auto found = r.sets.find(set);
    if (found == r.sets.end())
        return fail(kErrorInvalidHandle);
    if (data == nullptr || data->cb_size != sizeof(SpDevInfoData))
        return fail(kErrorInvalidUserBuffer);
    if (index >= found->second.size())
        return fail(kErrorNoMoreItems);
    data->class_guid = kDevClassBiometric;
    data->dev_inst = found->second[index].dev_inst;
    data->reserved = 0;
    return 1;
}

Win32Bool udev_get_device_registry_property(DevInfoSet set, const SpDevInfoData* data,
                                            std::uint32_t property, std::uint32_t* value_type,
                                            std::uint8_t* buffer, std::uint32_t buffer_size,
                                            std::uint32_t* required_size) {
    Registry& r = registry();
    Lock lock(r.mutex);
    std::uint32_t error = 0;
    const Member* member = member_of(r, set, data, error);
    if (member == nullptr)
        return fail(error);
    // A missing manufacturer falls through to kErrorInvalidData, the same answer as an unknown
    // property.
    if (property == kSpdrpMfg && member->manufacturer)
        return hand_out(*member->manufacturer, kRegSz, value_type, buffer, buffer_size,
                        required_size);
    if (property == kSpdrpDriver)
        return hand_out(member->driver, kRegSz, value_type, buffer, buffer_size, required_size);
    return fail(kErrorInvalidData);
}

Win32Bool udev_get_device_property(DevInfoSet set, const SpDevInfoData* data, const DevPropKey* key,
                                   std::uint32_t* property_type, std::uint8_t* buffer,
                                   std::uint32_t buffer_size, std::uint32_t* required_size,
                                   std::uint32_t flags) {
    Registry& r = registry();
    Lock lock(r.mutex);
    std::uint32_t error = 0;
    const Member* member = member_of(r, set, data, error);
    if (member == nullptr)
        return fail(error);
    // Checked after the set and record, so a bad set reports kErrorInvalidHandle first.
    if (key == nullptr || flags != 0)
        return fail(kErrorInvalidParameter);
    if (*key == kDevPropDriverProvider)
        return hand_out(member->provider, kDevPropTypeString, property_type, buffer, buffer_size,
                        required_size);
    if (*key == kDevPropDriverVersion && member->version)
        return hand_out(*member->version, kDevPropTypeString, property_type, buffer, buffer_size,
                        required_size);
    return fail(kErrorNotFound);
}

Win32Bool udev_destroy_device_info_list(DevInfoSet set) {
    Registry& r = registry();
    Lock lock(r.mutex);
    if (r.sets.erase(set) == 0)
        return fail(kErrorInvalidHandle);
    return 1;
}

// The node is looked up in every open set. A copy is taken so the lock is released before the udev
// work. Checks run in order: flags, pointers, known node, live device.
ConfigRet udev_get_dev_node_status(std::uint32_t* status, std::uint32_t* problem_number,
                                   std::uint32_t dev_inst, std::uint32_t flags) {
    if (flags != 0)
        return kCrInvalidFlag;
    if (status == nullptr || problem_number == nullptr)
        return kCrInvalidPointer;
    std::optional<Member> member;
    {
        Registry& r = registry();
        Lock lock(r.mutex);
        for (const auto& [set, members] : r.sets) {
            const auto found = std::find_if(members.begin(), members.end(), [&](const Member& m) {
                return m.dev_inst == dev_inst;
            });
            if (found != members.end()) {
                member = *found;
                break;
            }
        }
    }
    if (!member)
        return kCrInvalidDevNode;
    // Live: the device must still be there, and still the same device.
    Udev context(udev_new());
    if (!context)
        return kCrNoSuchDevNode;
    UdevDevice device(udev_device_new_from_syspath(context.get(), member->syspath.c_str()));
    // Fails when the device has gone, or when its syspath now belongs to a device with a different
    // id.
    if (!device || usb_id_of(device.get()) != member->id)
        return kCrNoSuchDevNode;
    // A reader is driven through its node; one this user cannot open for reading and writing
    // cannot be used, whatever else is right.
    const char* node = udev_device_get_devnode(device.get());
    // access() checks the process's real user and group. A device without a node counts as failing
    // to start, as does one that is not both readable and writable.
    if (node == nullptr || ::access(node, R_OK | W_OK) != 0) {
        *status = kDnHasProblem;
        *problem_number = kCmProbFailedStart;
    } else {
        *status = kDnStarted;
        *problem_number = 0;
    }
    return kCrSuccess;
}

// The caller must hold the mutex.
ServiceHandle open_handle(Registry& r, OpenHandle handle) {
    const ServiceHandle value = r.next_handle++;
    r.handles.emplace(value, handle);
    return value;
}

// The access asked for is stored, not checked.
ServiceHandle udev_open_sc_manager(const char16_t* machine, const char16_t* database,
                                   std::uint32_t desired_access) {
    // This computer's manager only.
    if (machine != nullptr || database != nullptr) {
        last_error = kErrorInvalidParameter;
        return kNoServiceHandle;
    }
    Registry& r = registry();
    Lock lock(r.mutex);
    return open_handle(r, OpenHandle{HandleKind::manager, desired_access});
}

ServiceHandle udev_open_service(ServiceHandle manager, const char16_t* service_name,
                                std::uint32_t desired_access) {
    Registry& r = registry();
    // The callback is copied under the lock and called without it, so it can run for a while, or
    // call into this table, without blocking the others.
    std::function<bool()> usable;
    {
        Lock lock(r.mutex);
        const auto found = r.handles.find(manager);
        if (found == r.handles.end() || found->second.kind != HandleKind::manager) {
            last_error = kErrorInvalidHandle;
            return kNoServiceHandle;
        }
        usable = r.sources.biometric_service_usable;
    }
    // The name must match exactly, case included. A missing callback, or one answering false,
    // reads as a service that does not exist.
    if (service_name == nullptr || std::u16string_view(service_name) != kBiometricServiceName ||
        !usable || !usable()) {
        last_error = kErrorServiceDoesNotExist;
        return kNoServiceHandle;
    }
    Lock lock(r.mutex);
    return open_handle(r, OpenHandle{HandleKind::service, desired_access});
}

Win32Bool udev_query_service_status_ex(ServiceHandle service, std::uint32_t info_level,
                                       std::uint8_t* buffer, std::uint32_t buffer_size,
                                       std::uint32_t* bytes_needed) {
    Registry& r = registry();
    Lock lock(r.mutex);
    // Checks in order: a service handle, the process-info level, a non-null bytes_needed,
    // query-status access, and a buffer of at least 36 bytes.
    const auto found = r.handles.find(service);
    if (found == r.handles.end() || found->second.kind != HandleKind::service)
        return fail(kErrorInvalidHandle);
    if (info_level != kScStatusProcessInfo)
        return fail(kErrorInvalidLevel);
    if (bytes_needed == nullptr)
        return fail(kErrorInvalidParameter);
    if ((found->second.access & kServiceQueryStatus) == 0)
        return fail(kErrorAccessDenied);
    if (buffer == nullptr || buffer_size < sizeof(ServiceStatusProcess)) {
        *bytes_needed = sizeof(ServiceStatusProcess);
        return fail(kErrorInsufficientBuffer);
    }
    // The framework is a library in this process: running, here.
    ServiceStatusProcess status;
    status.service_type = 0x10;  // a service of its own process
    status.current_state = kServiceRunning;
    // The remaining status fields stay zero.
    status.process_id = static_cast<std::uint32_t>(::getpid());
    std::memcpy(buffer, &status, sizeof status);
    *bytes_needed = sizeof status;
    return 1;
}

// Closes manager and service handles alike.
Win32Bool udev_close_service_handle(ServiceHandle handle) {
    Registry& r = registry();
    Lock lock(r.mutex);
    if (r.handles.erase(handle) == 0)
        return fail(kErrorInvalidHandle);
    return 1;
}

std::uint32_t udev_get_last_error() {
    return last_error;
}

// Only the udev_ functions fill the table, one for each entry.
constexpr DeviceInventoryApi kUdevInventory{
    .get_class_devs = udev_get_class_devs,
    .enum_device_info = udev_enum_device_info,
    .get_device_registry_property = udev_get_device_registry_property,
    .get_device_property = udev_get_device_property,
    .destroy_device_info_list = udev_destroy_device_info_list,
    .get_dev_node_status = udev_get_dev_node_status,
    .open_sc_manager = udev_open_sc_manager,
    .open_service = udev_open_service,
    .query_service_status_ex = udev_query_service_status_ex,
    .close_service_handle = udev_close_service_handle,
    .get_last_error = udev_get_last_error,
};

}  // namespace

// Affects sets and service opens made afterwards. Sets already made keep the readers they listed.
void set_udev_inventory_sources(UdevInventorySources sources) {
    Registry& r = registry();
    Lock lock(r.mutex);
    r.sources = std::move(sources);
}

// The same static table on every call.
const DeviceInventoryApi& udev_device_inventory() {
    return kUdevInventory;
}

}  // namespace bv::platform
