// The biometric framework driver: fingerprint readers whose templates live in a private-pool
// database that the reader's vendor provisioned (named by a GUID), never in the system pool of
// the computer's sign-in fingerprints. Lists units, identifies, enrolls and deletes fingers, and
// cancels a running capture.
//
// Promises:
// - At most one framework session is open in the process. The slot (`Desktop::wbf_session`)
//   holds its handle exactly while it is open; a second open is refused and leaves the first
//   session alone.
// - A `WbfSession` ends on every way out of the operation that opened it: enroll-discard, then
//   close, both results ignored, and the slot emptied if it still holds that handle, all under
//   the slot's lock, so a cancel never reaches a closed handle. With a poisoned lock the session
//   is still discarded and closed; the slot is left as it is.
// - An enrollment or deletion writes only after the caller's write re-check passed; a failed
//   re-check commits and deletes nothing, and an enrollment that is not committed is discarded.
// - Every failure is one fixed user sentence; the framework's result code appears only inside
//   the generic driver sentence, or the program's database sentence, as 8 upper-case hexadecimal
//   digits.
// - Nothing waits with a time limit of its own: a capture waits for a finger, a framework failure
//   or `cancel_wbf_scan`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "core/session.hpp"
#include "platform/winbio/winbio.hpp"
#include "records/reader_description.hpp"
#include "records/reader_setup.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace bv::readers {

inline constexpr std::string_view kWbfConfigSentence =
    "Choose a reader and its vendor-provisioned private-pool database.";
inline constexpr std::string_view kWbfNotAReferenceSentence =
    "Choose a private-pool fingerprint enrollment.";
inline constexpr std::string_view kWbfBadReferenceSentence =
    "The fingerprint enrollment reference is invalid.";
inline constexpr std::string_view kWbfInUseSentence =
    "The reader is already in use. Cancel the current scan first.";
inline constexpr std::string_view kWbfCancelledSentence = "The fingerprint scan was cancelled.";
inline constexpr std::string_view kWbfBadCaptureSentence =
    "The scan was not clear enough. Clean the sensor and try again.";
inline constexpr std::string_view kWbfNotRecognizedSentence =
    "Fingerprint not recognized. Check its enrollment and try again.";
inline constexpr std::string_view kWbfSystemIdentitySentence =
    "This driver returned an operating-system identity instead of a private gym enrollment. It "
    "cannot be used for shared attendance.";
inline constexpr std::string_view kWbfInvalidListSentence =
    "The driver returned an invalid reader list.";
inline constexpr std::string_view kWbfOtherReaderSentence =
    "The scan came from a different reader.";
inline constexpr std::string_view kWbfChooseFingerSentence = "Choose which finger to enroll.";
inline constexpr std::string_view kWbfClearerScanSentence =
    "Enrollment needs a clearer scan. Clean the sensor and try again.";

// The most units one enumeration may report, and the captures one enrollment may take.
inline constexpr std::size_t kWbfMaxUnits = 256;
inline constexpr int kWbfMaxCaptures = 12;

using WbfResult = std::expected<void, std::string>;

// A zero unit id or a nil device, branch or database id is refused.
WbfResult validate_reader_config(const records::ReaderConfig& config);

// The GUID form of a UUID and back (platform/winbio/winbio.hpp).
using platform::guid_from_uuid;
using platform::uuid_from_guid;

// "wbf-" + 32 hexadecimal digits (either case) naming a non-nil template GUID.
std::expected<platform::WinBioGuid, std::string> parse_wbf_reference(std::string_view reference);

// Success for zero and every positive result; else the result's sentence. The framework of this
// build keeps each private database as a protected record of the program itself
// (platform/winbio/winbio_fprint.hpp): its results for one that cannot be read (0x8007001E) or
// saved (0x8007001D) name that record, in the generic sentence's form, rather than a vendor's
// driver; another copy of the program keeping that storage (0x80070020) gives the storage's own
// sentence.
WbfResult wbf_error(platform::HResult result);

// The reference of a template identity ("wbf-" + 32 lower-case digits); any identity that is not
// a template GUID gives the operating-system-identity sentence.
std::expected<records::EnrollmentResult, std::string> wbf_enrollment_reference(
    const platform::WinBioIdentity& identity, bool duplicate);

// The scoped guard of the one open session. Only `open_wbf_session` makes one; its end closes
// the session (`close_wbf_session`).
class WbfSession {
  public:
    WbfSession(WbfSession&& other) noexcept;
    WbfSession& operator=(WbfSession&&) = delete;
    WbfSession(const WbfSession&) = delete;
    WbfSession& operator=(const WbfSession&) = delete;
    ~WbfSession();

    platform::WinBioSessionHandle handle() const noexcept { return handle_; }

  private:
    friend std::expected<WbfSession, std::string> open_wbf_session(const platform::WinBioApi&,
                                                                   const records::ReaderConfig&,
                                                                   std::shared_ptr<core::WbfSlot>);
    friend void close_wbf_session(WbfSession& session) noexcept;
    WbfSession(const platform::WinBioApi& api, std::shared_ptr<core::WbfSlot> slot,
               platform::WinBioSessionHandle handle) noexcept;

    const platform::WinBioApi* api_;
    std::shared_ptr<core::WbfSlot> slot_;
    platform::WinBioSessionHandle handle_;
    bool open_ = true;
};

std::expected<WbfSession, std::string> open_wbf_session(const platform::WinBioApi& api,
                                                        const records::ReaderConfig& config,
                                                        std::shared_ptr<core::WbfSlot> slot);
// Ends the session now (the guard does it when it leaves scope); a second call does nothing.
void close_wbf_session(WbfSession& session) noexcept;

// Cancels the identify or capture waiting on the open session; nothing to do when none is open.
WbfResult cancel_wbf_scan(const platform::WinBioApi& api, core::WbfSlot& slot);
// `cancel_wbf_scan` on `api` in the shape of the desktop's cancel port.
core::BiometricCancel wbf_cancel_port(const platform::WinBioApi& api);

// The framework's fingerprint units of every pool, in its order.
std::expected<std::vector<records::ReaderDescription>, std::string> enumerate_wbf_units(
    const platform::WinBioApi& api);
std::vector<records::ReaderDescription> describe_wbf_units(
    std::span<const platform::WinBioUnitSchema> units);

// Waits for a finger on the configured unit and answers its enrollment reference.
std::expected<records::EnrollmentResult, std::string> identify_wbf(
    const platform::WinBioApi& api, const records::ReaderConfig& config,
    std::shared_ptr<core::WbfSlot> slot);

// Enrolls finger 1 to 10 on the configured unit. The session is the desktop's slot; `recheck`
// is run (core::recheck_before_write) right before the commit.
std::expected<records::EnrollmentResult, std::string> enroll_wbf(
    const platform::WinBioApi& api, const records::ReaderConfig& config, std::uint8_t finger,
    const core::Desktop& desktop, const core::WriteRecheck& recheck,
    const Clock& clock = system_clock());

// Deletes the enrollment `reference` names from the configured unit, after the re-check.
WbfResult delete_wbf_enrollment(const platform::WinBioApi& api, const records::ReaderConfig& config,
                                std::string_view reference, const core::Desktop& desktop,
                                const core::WriteRecheck& recheck,
                                const Clock& clock = system_clock());

}  // namespace bv::readers
