// The reader work the commands hand to the blocking pool: enrolling, identifying and removing a
// finger on the selected reader, and listing every reader of this computer. Each profile body
// picks its driver by the kind of the saved reader: a private-pool biometric unit goes to the
// biometric framework driver, a SecuGen reader to the SecuGen driver and its template store, and
// a network terminal is refused, because enrolling, removing and identifying happen on the
// terminal itself.
//
// Promises:
// - A refusal (a terminal, or a SecuGen reader handed over without its template store) is decided
//   before any device, store, session or slot is touched.
// - Every driver, re-check and storage sentence passes unchanged; the bodies add only their own
//   refusals and the reader-discovery sentence. Nothing is caught here: a body that does not
//   complete is the awaiting command's to answer.
// - A SecuGen removal loads no runtime and claims no scan slot; it writes the store only through
//   the guarded save, after every re-check of the caller, and writes nothing when the reference is
//   not stored or a re-check fails.
// - The reader list is every biometric unit (system pool included) in the framework's order, then
//   every SecuGen reader in USB index order, unfiltered; one failing side is dropped silently.
// - Nothing is logged and nothing is kept after a body returns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "core/session.hpp"
#include "platform/winbio/winbio.hpp"
#include "platform/winbio/winbio_fprint.hpp"
#include "readers/secugen.hpp"
#include "readers/secugen_enrollment.hpp"
#include "records/reader_description.hpp"
#include "records/reader_profiles.hpp"
#include "records/templates.hpp"
#include "util/clock.hpp"

namespace bv::readers {

inline constexpr std::string_view kEnrollmentStoreUnavailableSentence =
    "The protected enrollment database is unavailable.";
inline constexpr std::string_view kTerminalEnrollSentence =
    "Enroll fingerprints or faces on this terminal, then link its person IDs in Manage links.";
inline constexpr std::string_view kTerminalIdentifySentence =
    "Sync this terminal's attendance instead of starting a USB scan.";
inline constexpr std::string_view kTerminalRemoveSentence =
    "Remove this person's fingerprint or face on the terminal. Removing its Brelvanta link does "
    "not erase terminal enrollments.";
inline constexpr std::string_view kReaderDiscoverySentence =
    "Compatible reader discovery could not be completed. Check the manufacturer's installed "
    "Windows driver or SecuGen FDx runtime.";

// How the bodies reach the drivers on this platform. The program's: the framework table filled
// from libfprint, the SecuGen runtime's own places and lock, and the system clock for the write
// re-checks; tests give the scripted framework, stand-in places and a fake clock.
struct ReaderDrivers {
    const platform::WinBioApi* winbio = &platform::fprint_winbio();
    SecugenScanOptions secugen{};
    // The wall clock the re-checks before a write read (session expiry, owner role).
    const Clock* clock = &system_clock();
};

// The desktop carries the shared state the drivers reach: the biometric session slot (cancelled
// through it), the SecuGen scan slot with its cancel counter, the workspace generation the
// re-checks compare and the protected storage.
std::expected<records::EnrollmentResult, std::string> enroll_blocking(
    records::ReaderProfile profile, std::uint8_t finger, std::shared_ptr<core::Desktop> desktop,
    std::optional<records::TemplateDatabase> store, core::WriteRecheck recheck,
    const ReaderDrivers& drivers = {});

// The matched enrollment's reference (`duplicate_enrollment` false).
std::expected<records::EnrollmentResult, std::string> identify_blocking(
    records::ReaderProfile profile, std::shared_ptr<core::Desktop> desktop,
    std::optional<records::TemplateDatabase> store, const ReaderDrivers& drivers = {});

// `profile` is the saved reader the command found by `device_id`; the SecuGen store is saved
// under the captured session's organization and `device_id`.
std::expected<void, std::string> remove_enrollment_blocking(
    records::ReaderProfile profile, Uuid device_id, std::string reference,
    std::shared_ptr<core::Desktop> desktop, std::optional<records::TemplateDatabase> store,
    core::WriteRecheck recheck, const ReaderDrivers& drivers = {});

// The biometric units, then the SecuGen readers, one side after the other on this thread.
std::expected<std::vector<records::ReaderDescription>, std::string> list_readers_blocking(
    const ReaderDrivers& drivers = {});

}  // namespace bv::readers
