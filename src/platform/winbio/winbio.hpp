// The winbio room (src/platform/winbio): the biometric framework's port, this table, and the build
// of it over libfprint, which runs in the reader host process and is reached over a socket pair
// (winbio_fprint*). The room may include util/, records/, core/ (the main thread, the runtime, the
// store its private databases are kept in), the reader host's protocol and print form
// (readerhost/) and the program's own files (platform/program_files.hpp); no other room of the
// platform. This header itself includes only util/.
//
// The biometric framework's call surface as the reader driver uses it: its records, result codes,
// constants and the eleven calls, gathered in one C function table (the port). The Windows build
// fills the table from the framework's library; this build fills it from libfprint
// (winbio_fprint.hpp). Tests also have a scripted simulator (tests/peers).
//
// Layout notes, written from what the driver relies on rather than from any vendor header:
// - `WinBioUnitSchema` is the framework's unit record, 2,588 bytes: five 32-bit fields (unit id,
//   pool type, biometric factor, sensor sub-type, capabilities), five texts of 256 UTF-16 code
//   units (device instance id, description, manufacturer, model, serial number) and an 8-byte
//   firmware version (major and minor, 32 bits each). 5 * 4 + 5 * 256 * 2 + 8 = 2,588; every
//   member falls on its natural alignment, so the compiler adds no padding (checked below).
// - `WinBioIdentity`: the driver binds only the type (with the GUID type 2) and the template GUID.
//   The rest is our choice: the other types the driver must tell apart (null, wildcard, account
//   SID) are numbered 0, 1 and 3 around the GUID type, and the value is a union wide enough for
//   the largest of them, a SID of at most 68 bytes (revision, count, 6-byte authority and 15
//   32-bit sub-authorities) after its 32-bit size. Nothing here is written to disk or the wire.
// - Text is UTF-16 (`char16_t`), as the framework's wide strings are; a field is not promised to
//   hold a NUL or well-formed surrogate pairs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/uuid.hpp"

namespace bv::platform {

using HResult = std::int32_t;
using WinBioUnitId = std::uint32_t;
using WinBioSessionHandle = std::uint32_t;
using WinBioSubFactor = std::uint8_t;
using WinBioBool = std::int32_t;

inline constexpr WinBioBool kWinBioFalse = 0;
inline constexpr WinBioBool kWinBioTrue = 1;

struct WinBioGuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};
static_assert(sizeof(WinBioGuid) == 16);

// The GUID form of a UUID: Data1, Data2 and Data3 read big-endian from the UUID's bytes in text
// order, Data4 the last eight bytes; its usual text shows the UUID's digits. And back.
WinBioGuid guid_from_uuid(const Uuid& uuid);
Uuid uuid_from_guid(const WinBioGuid& guid);

inline constexpr std::size_t kWinBioTextUnits = 256;

struct WinBioVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

struct WinBioUnitSchema {
    WinBioUnitId unit_id = 0;
    std::uint32_t pool_type = 0;
    std::uint32_t biometric_factor = 0;
    std::uint32_t sensor_sub_type = 0;
    std::uint32_t capabilities = 0;
    char16_t device_instance_id[kWinBioTextUnits] = {};
    char16_t description[kWinBioTextUnits] = {};
    char16_t manufacturer[kWinBioTextUnits] = {};
    char16_t model[kWinBioTextUnits] = {};
    char16_t serial_number[kWinBioTextUnits] = {};
    WinBioVersion firmware_version;
};
static_assert(sizeof(WinBioUnitSchema) == 2588, "the framework hands out 2,588-byte unit records");
static_assert(offsetof(WinBioUnitSchema, device_instance_id) == 20);
static_assert(offsetof(WinBioUnitSchema, firmware_version) == 2580);

inline constexpr std::uint32_t kWinBioIdTypeNull = 0;
inline constexpr std::uint32_t kWinBioIdTypeWildcard = 1;
inline constexpr std::uint32_t kWinBioIdTypeGuid = 2;
inline constexpr std::uint32_t kWinBioIdTypeSid = 3;
inline constexpr std::size_t kWinBioSidBytes = 68;

struct WinBioIdentity {
    std::uint32_t type = kWinBioIdTypeNull;
    union Value {
        std::uint32_t null;
        std::uint32_t wildcard;
        WinBioGuid template_guid;
        struct AccountSid {
            std::uint32_t size;
            std::uint8_t data[kWinBioSidBytes];
        } account_sid;
    } value{.null = 0};
};

// Constants the driver passes.
inline constexpr std::uint32_t kWinBioTypeFingerprint = 8;
inline constexpr std::uint32_t kWinBioPoolSystem = 1;
inline constexpr std::uint32_t kWinBioPoolPrivate = 2;
inline constexpr std::uint32_t kWinBioFlagDefault = 0;
inline constexpr WinBioSubFactor kWinBioSubtypeAny = 255;

// Results. Zero and every positive value are successes; a positive capture result means the
// framework needs more samples.
inline constexpr HResult kSOk = 0;
inline constexpr HResult kWinBioMoreData = 0x00090001;
inline constexpr HResult kWinBioUnknownIdentity = static_cast<HResult>(0x80098003u);
inline constexpr HResult kWinBioCanceled = static_cast<HResult>(0x80098004u);
inline constexpr HResult kWinBioNoMatch = static_cast<HResult>(0x80098005u);
inline constexpr HResult kWinBioBadCapture = static_cast<HResult>(0x80098008u);
// A handle that is not (or no longer) an open session.
inline constexpr HResult kEHandle = static_cast<HResult>(0x80070006u);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);

// The eleven calls. Out-parameters are written only on success, except where a call says
// otherwise; the driver initialises every one before the call.
struct WinBioApi {
    HResult (*open_session)(std::uint32_t factor, std::uint32_t pool_type, std::uint32_t flags,
                            const WinBioUnitId* unit_array, std::size_t unit_count,
                            const WinBioGuid* database_id, WinBioSessionHandle* session);
    HResult (*close_session)(WinBioSessionHandle session);
    HResult (*enroll_discard)(WinBioSessionHandle session);
    // Asks the operation waiting on `session` to end with kWinBioCanceled.
    HResult (*cancel)(WinBioSessionHandle session);
    // Allocates an array of `*unit_count` records that the caller releases with `free`.
    HResult (*enum_biometric_units)(std::uint32_t factor, WinBioUnitSchema** unit_schema_array,
                                    std::size_t* unit_count);
    HResult (*free)(void* address);
    // Waits for a finger.
    HResult (*identify)(WinBioSessionHandle session, WinBioUnitId* unit_id,
                        WinBioIdentity* identity, WinBioSubFactor* sub_factor,
                        std::uint32_t* reject_detail);
    HResult (*enroll_begin)(WinBioSessionHandle session, WinBioSubFactor sub_factor,
                            WinBioUnitId unit_id);
    // Waits for a finger.
    HResult (*enroll_capture)(WinBioSessionHandle session, std::uint32_t* reject_detail);
    HResult (*enroll_commit)(WinBioSessionHandle session, WinBioIdentity* identity,
                             WinBioBool* is_new_template);
    HResult (*delete_template)(WinBioSessionHandle session, WinBioUnitId unit_id,
                               const WinBioIdentity* identity, WinBioSubFactor sub_factor);
};

}  // namespace bv::platform
