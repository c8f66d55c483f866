// The results the libfprint port gives where libfprint's own codes have no framework result:
// Win32 codes in HRESULT form, shown in the reader driver's generic sentence. Shared by the
// port (winbio_fprint.hpp) and the reader host that runs libfprint (src/readerhost).
#pragma once

#include "platform/winbio/winbio.hpp"

namespace bv::platform {

inline constexpr HResult kFprintDeviceGone = static_cast<HResult>(0x8007048Fu);  // not connected
inline constexpr HResult kFprintBusy = static_cast<HResult>(0x800700AAu);        // in use
inline constexpr HResult kFprintNotSupported =
    static_cast<HResult>(0x80070032u);                                           // cannot identify
inline constexpr HResult kFprintStoreRead = static_cast<HResult>(0x8007001Eu);   // database unread
inline constexpr HResult kFprintStoreWrite = static_cast<HResult>(0x8007001Du);  // database unsaved
// Another copy of the program kept the protected storage past the wait (a sharing violation).
inline constexpr HResult kFprintStoreHeld = static_cast<HResult>(0x80070020u);
inline constexpr HResult kFprintFull = static_cast<HResult>(0x80070070u);  // record or sensor full
// The sensor already holds this finger and cannot say which of its prints it is (it cannot list
// its prints, or identify among them).
inline constexpr HResult kFprintSensorDuplicate = static_cast<HResult>(0x800700B7u);
// The reader host cannot be reached: the port is not connected, the host cannot be started, or
// the caller is the window's own thread, which never waits for a reader.
inline constexpr HResult kFprintUnavailable = static_cast<HResult>(0x80070015u);
// This user may not open the reader's device node (access denied).
inline constexpr HResult kFprintAccessDenied = static_cast<HResult>(0x80070005u);
// The sensor stopped to cool down: try again later ("a retry should be performed").
inline constexpr HResult kFprintTooHot = static_cast<HResult>(0x800704D5u);
// The reader host ended during the operation ("the process terminated unexpectedly").
inline constexpr HResult kFprintHostEnded = static_cast<HResult>(0x8007042Bu);

}  // namespace bv::platform
