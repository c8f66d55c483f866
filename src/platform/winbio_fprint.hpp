// The biometric framework's call table filled from libfprint 2, the system's fingerprint library.
// The reader driver (readers/wbf.hpp) sees the framework's calls and results; underneath, each
// unit is a libfprint device that can identify, and each private database is a protected record
// of this program.
//
// What the port decides where libfprint has no answer:
// - Unit ids: libfprint numbers no device. A unit id is the first 24 bits of the SHA-256 of the
//   driver's id, then one byte: 1 for the first device of that driver (in the order of the
//   devices' libfprint ids), 2 for the second, and so on. It stays the same across runs and USB
//   ports as long as no second device of the same driver comes before it.
// - Unit texts: libfprint gives a driver id and a device name, no maker, model or serial number.
//   Manufacturer and model are the device name, the description is the driver id, the device
//   instance id is "<driver>:<libfprint device id>", the serial number and firmware are empty.
//   A device that can identify is a private-pool unit; any other is listed in the system pool
//   and refuses sessions.
// - Private databases: the database named by a session's GUID is the protected record
//   "biometric-database:<database id>" (records/biometric_database.hpp): template id, finger and
//   libfprint's serialized print. On a device that stores prints itself the print is also on the
//   sensor; an enrollment that is not committed is deleted from the sensor when the session ends,
//   and a commit that cannot be saved leaves nothing behind.
// - Duplicates: the first capture of an enrollment is an identification against the database's
//   prints that this device can match; a finger found there completes the enrollment at once and
//   commits as the existing template, not new. It costs one touch before the enrollment's own
//   stages, and only when the database holds such prints.
// - Enrollment stages: each capture answers "more data" after one stage; a device with more
//   stages than the captures a caller takes (12) has its stages grouped so the last capture
//   completes. Stages libfprint asks to repeat are repeated, not failed.
// - Results libfprint has no code for (the generic driver sentence shows them):
//   kFprintDeviceGone, kFprintBusy, kFprintNotSupported, kFprintStoreRead, kFprintStoreWrite,
//   kFprintFull, kFprintSensorDuplicate and kFprintUnavailable below; any other libfprint failure
//   is E_FAIL. A cancelled wait is the framework's cancelled result, a scan libfprint asks to
//   retry during an identification is the bad-capture result, and no match is the no-match
//   result.
//
// Threads: every libfprint call runs on the main loop (the GTK main thread), never on a caller's
// thread, which only posts and waits. Calls that wait for a finger (identify, enroll capture,
// delete template) wait until libfprint answers, a cancel reaches them or the device goes away;
// listing waits at most the main-thread bound. Open, close, cancel and enroll-discard never wait
// for the main loop (the driver calls them holding its session slot, which the main thread may
// want): a session opens its device on its first call that needs it, and closes it, after every
// operation, on the main loop afterwards. Operations on one unit run one after the other there.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "platform/winbio.hpp"

namespace bv::platform {

// HRESULTs of failures libfprint's own codes do not cover (Win32 codes in HRESULT form).
inline constexpr HResult kFprintDeviceGone = static_cast<HResult>(0x8007048Fu);  // not connected
inline constexpr HResult kFprintBusy = static_cast<HResult>(0x800700AAu);        // in use
inline constexpr HResult kFprintNotSupported =
    static_cast<HResult>(0x80070032u);                                           // cannot identify
inline constexpr HResult kFprintStoreRead = static_cast<HResult>(0x8007001Eu);   // database unread
inline constexpr HResult kFprintStoreWrite = static_cast<HResult>(0x8007001Du);  // database unsaved
inline constexpr HResult kFprintFull = static_cast<HResult>(0x80070070u);  // record or sensor full
// The sensor already holds this finger, for a database other than the session's.
inline constexpr HResult kFprintSensorDuplicate = static_cast<HResult>(0x800700B7u);
// libfprint cannot be reached: the port is not connected, or the main loop takes no work.
inline constexpr HResult kFprintUnavailable = static_cast<HResult>(0x80070015u);

// The most captures a caller takes for one enrollment (the reader driver's limit).
inline constexpr int kFprintCaptureBudget = 12;

struct FprintPortParts {
    // The main loop every libfprint call runs on.
    std::shared_ptr<core::MainThread> main_thread;
    // Its protected storage (lock and credential store) keeps the private databases.
    std::shared_ptr<core::Desktop> desktop;
};

// Connects the table to the main loop and the protected storage; until then every call answers
// kFprintUnavailable. A later call replaces the parts (tests do).
void connect_fprint_port(FprintPortParts parts);

// The eleven calls over libfprint. Thread-safe; never call the waiting ones on the main thread.
const WinBioApi& fprint_winbio();

// True when libfprint is usable in this process: the port is connected and libfprint's context,
// with its device list, exists on the main loop (made there on first use). Safe to call from a
// blocking-pool thread: it posts to the main loop and waits at most the main-thread bound; false
// when that bound passes, when the main loop takes no work, or on the main thread itself.
bool fprint_service_usable();

// The unit id of the device `ordinal` (0 for the first) of the driver `driver_id`; 0 when the
// ordinal does not fit in the id's last byte (255 or more).
WinBioUnitId fprint_unit_id(std::string_view driver_id, std::size_t ordinal);

}  // namespace bv::platform
