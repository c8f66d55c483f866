// The SecuGen device record of the runtime's Linux build: any 96 bytes give a record whose image
// size and serial number are each accepted or refused with their fixed sentence. An accepted size
// is width × height within the bounds, each of the three read as a whole 8-byte field (a value
// beyond 32 bits is never taken for its low half), an accepted serial is the field's bytes before
// its first NUL and 1 to 15 serial characters; the verdicts do not change when asked twice, the
// runtime's own record reads the same, and nothing past the 96 bytes is read (the record is
// copied into a buffer of exactly that size, so a sanitizer build traps an over-read).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "readers/secugen.hpp"

namespace {

using bv::readers::kSecugenDeviceRecordBytes;

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

bool serial_char(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kSecugenDeviceRecordBytes)
        return 0;
    const auto bytes = std::make_unique<std::uint8_t[]>(kSecugenDeviceRecordBytes);
    std::memcpy(bytes.get(), data, kSecugenDeviceRecordBytes);
    const std::span<const std::uint8_t, kSecugenDeviceRecordBytes> record(
        bytes.get(), kSecugenDeviceRecordBytes);
    const auto fields = bv::readers::read_secugen_device_record(record);

    SgfpmDeviceInfo info{};
    std::memcpy(&info, bytes.get(), sizeof info);
    const auto same = bv::readers::read_secugen_device_record(info);
    if (same.device_id != fields.device_id || same.serial != fields.serial ||
        same.image_width != fields.image_width || same.image_height != fields.image_height ||
        same.image_dpi != fields.image_dpi) {
        __builtin_trap();
    }

    const std::uint64_t width = le64(data + 40);
    const std::uint64_t height = le64(data + 48);
    const std::uint64_t dpi = le64(data + 80);
    const bool size_fits = width >= 100 && width <= 2048 && height >= 100 && height <= 2048 &&
                           width * height <= 1'048'576 && dpi >= 250 && dpi <= 2000;
    const auto image = bv::readers::check_secugen_image_size(fields);
    if (image.has_value() != size_fits || bv::readers::check_secugen_image_size(fields) != image)
        __builtin_trap();
    if (image ? *image != width * height : image.error() != bv::readers::kSecugenImageSizeSentence)
        __builtin_trap();

    if (fields.device_id != le64(data))
        __builtin_trap();
    const std::uint8_t* field = data + 8;
    const std::uint8_t* nul = std::find(field, field + 16, std::uint8_t{0});
    const bool serial_fits =
        nul != field + 16 && nul != field && std::all_of(field, nul, serial_char);
    const auto serial = bv::readers::parse_secugen_serial(fields);
    if (serial.has_value() != serial_fits || bv::readers::parse_secugen_serial(fields) != serial)
        __builtin_trap();
    if (serial ? *serial != std::string(field, nul)
               : serial.error() != bv::readers::kSecugenSerialInvalidSentence) {
        __builtin_trap();
    }
    return 0;
}
