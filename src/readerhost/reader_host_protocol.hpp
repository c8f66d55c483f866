// The messages between the program and its reader host (the process that runs libfprint), one
// definition for both sides. The program creates a socket pair and starts the host with one end;
// every message is one frame on it: a 32-bit little-endian body length, then the body. A body
// is the message kind (one byte), the request it starts or answers (32 bits), then the kind's
// fields in a fixed order. Integers are little-endian; a byte string is its 32-bit length and
// its bytes; a text is a byte string of valid UTF-8 with no NUL.
//
// Both sides read frames as strictly as any outside input: a length over kFrameMax, an unknown
// kind, a flag other than 0 or 1, a field out of its range, a text or print over its limit or a
// body longer or shorter than its fields ends the conversation. The program ends a host that
// says something it cannot read; the host ends when the program does.
//
// The conversation:
//   program -> host                       host -> program
//   list                                  units (the devices, with unit ids)
//   identify(session, unit, prints)       reading(i) before print i is read, reading(count)
//                                         when all are; then matched
//   enroll(session, unit, finger, name)   stage(done, total) as stages complete; then enrolled
//   remove(session, unit, print)          reading(0) before the print is read, reading(1)
//                                         when it is; then done
//   forget(session, unit, key)            done (the sensor's print of that key is deleted: the
//                                         host lists the sensor's prints and never reads one of
//                                         the program's)
//   find(session, unit)                   enrolled: the print the sensor lists that the finger
//                                         is (one more touch), or the no-match result when
//                                         none is or the sensor cannot list its prints
//   close(session)                        done (the session's device is closed)
//   cancel(session)                       nothing: the session's running work ends cancelled,
//                                         and its operations waiting behind others on their
//                                         unit that would end so are answered at once
// A unit runs its sessions' operations and closes one after another, in the order they came. A
// session's device stays open from its first operation until it is closed; a cancelled session
// stays cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::readerhost {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFrameMax = 8u << 20;
inline constexpr std::size_t kTextMax = 1024;
// A stored print: at most what one protected record holds.
inline constexpr std::size_t kPrintMax = 1u << 20;
inline constexpr std::size_t kPrintsMax = 65536;
inline constexpr std::size_t kUnitsMax = 4096;
inline constexpr std::int32_t kStagesMax = 1000;

enum class Kind : std::uint8_t {
    list = 1,
    identify = 2,
    enroll = 3,
    remove = 4,
    close = 5,
    cancel = 6,
    forget = 7,
    find = 8,
    units = 64,
    reading = 65,
    stage = 66,
    matched = 67,
    enrolled = 68,
    done = 69,
};

struct Device {
    std::uint32_t unit = 0;  // never 0
    std::string driver{};
    std::string device_id{};
    std::string name{};
    bool identifies = false;
    // This user may open it (a device with no node of its own counts as openable).
    bool openable = false;

    friend bool operator==(const Device&, const Device&) = default;
};

// One message; only the fields of its kind are sent, the others stay as they are here.
struct Message {
    Kind kind = Kind::list;
    std::uint32_t request = 0;
    std::uint32_t session = 0;             // identify, enroll, remove, forget, find, close, cancel
    std::uint32_t unit = 0;                // identify, enroll, remove, forget, find
    bool skip_when_none = false;           // identify: no touch when no print suits the device
    std::vector<Bytes> prints{};           // identify
    std::uint8_t finger = 0;               // enroll: libfprint's finger, 1 to 10
    std::string name{};                    // enroll: the print's user name
    Bytes print{};                         // remove; enrolled (empty unless the result succeeds)
    Bytes key{};                           // forget: a print's key on its sensor (print_form.hpp)
    std::vector<Device> devices{};         // units
    std::uint32_t index = 0;               // reading
    std::int32_t result = 0;               // matched, enrolled, done (an HRESULT)
    std::optional<std::uint32_t> match{};  // matched: the matching print's place in the list
    bool touched = false;                  // matched: a finger was asked for
    std::int32_t stages_done = 0;          // stage
    std::int32_t stages_total = 0;         // stage

    friend bool operator==(const Message&, const Message&) = default;
};

// The whole frame of `message`, length first. Fields over their limits are the caller's fault:
// the frame is then one the other side refuses, never a different message.
Bytes encode_frame(const Message& message);

// Reads one frame body (without its length).
std::expected<Message, std::string> decode_body(std::span<const std::uint8_t> body);

// The body length a frame's first four bytes announce; an error when it is over kFrameMax.
std::expected<std::size_t, std::string> frame_length(std::span<const std::uint8_t, 4> head);

// Blocking frame I/O on a socket or pipe. Reading answers none at a clean end of stream (before
// a frame's first byte) and an error for a broken or refused frame.
std::expected<std::optional<Message>, std::string> read_frame(int fd);
bool write_frame(int fd, const Message& message);

// The unit id of device `ordinal` (0 for the first) of the driver `driver_id`: the first 24 bits
// of the SHA-256 of the driver id, then the ordinal plus one; 0 when the ordinal does not fit in
// that last byte (255 or more).
std::uint32_t unit_id_of(std::string_view driver_id, std::size_t ordinal);

}  // namespace bv::readerhost
