/*
 * Converts between a UUID's sixteen bytes and the GUID record: the first three fields are packed
 * big-endian and the last eight bytes are copied as they are, so each function undoes the other.
 */
#include "platform/winbio/winbio.hpp"

namespace bv::platform {

WinBioGuid guid_from_uuid(const Uuid& uuid) {
    const auto& b = uuid.bytes;
    WinBioGuid guid;
    // Bytes 00 11 22 33 give data1 0x00112233; each byte is widened to an unsigned 32-bit value
    // before its shift.
    guid.data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                 (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    guid.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    guid.data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    for (std::size_t i = 0; i < 8; ++i) {
        guid.data4[i] = b[8 + i];
    }
    return guid;
}

Uuid uuid_from_guid(const WinBioGuid& guid) {
    Uuid uuid;
    auto& b = uuid.bytes;
    // Each cast keeps only the low eight bits of the shifted field, which reverses the packing in
    // guid_from_uuid.
    b[0] = static_cast<std::uint8_t>(guid.data1 >> 24);
    b[1] = static_cast<std::uint8_t>(guid.data1 >> 16);
    b[2] = static_cast<std::uint8_t>(guid.data1 >> 8);
    b[3] = static_cast<std::uint8_t>(guid.data1);
    b[4] = static_cast<std::uint8_t>(guid.data2 >> 8);
    b[5] = static_cast<std::uint8_t>(guid.data2);
    b[6] = static_cast<std::uint8_t>(guid.data3 >> 8);
    b[7] = static_cast<std::uint8_t>(guid.data3);
    for (std::size_t i = 0; i < 8; ++i) {
        b[8 + i] = guid.data4[i];
    }
    return uuid;
}

}  // namespace bv::platform
