// The fingerprint templates of a SecuGen USB reader, kept on this computer only: the rules of a
// reader's template store, loading and saving it as a protected record, the search of a capture
// among the stored templates, enrolling one finger, identifying one, and removing an enrollment.
//
// Promises:
// - A store that reaches the caller passed `verify_template_database`; a store that does not pass
//   is never written.
// - The store on disk changes only through `save_template_database`, and only after every
//   re-check of the caller passed (generation, session, owner, generation) while the storage lock
//   is held for the write alone. A failure at any step writes nothing.
// - Lock order: the scan slot claim, then the runtime lock, then the storage lock. The claim and
//   the runtime lock are held for a whole enrollment, its save included; identification never
//   writes.
// - A search compares the capture with every stored template, testing cancel and deadline before
//   each comparison; two matching records are an error, never a pick.
// - Every failure is one fixed user sentence; the sentences of the runtime, the capture, the
//   re-checks and the storage pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "core/session.hpp"
#include "readers/secugen.hpp"
#include "records/reader_description.hpp"
#include "records/reader_setup.hpp"
#include "records/session.hpp"
#include "records/templates.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace bv::readers {

inline constexpr std::string_view kTemplateStoreNotVerifiedSentence =
    "The protected SecuGen enrollment database could not be verified.";
inline constexpr std::string_view kSecugenSerialRequiredSentence =
    "Ask the owner to verify and save this SecuGen reader first.";
inline constexpr std::string_view kNoEnrollmentsSentence =
    "No fingerprints are enrolled for this reader on this computer.";
inline constexpr std::string_view kChooseFingerSentence = "Choose which finger to enroll.";
inline constexpr std::string_view kCapturesDifferSentence =
    "The two fingerprint captures did not match. Enroll the same finger again.";
inline constexpr std::string_view kAmbiguousMatchSentence =
    "This scan matched more than one enrollment. Ask the owner to review the saved fingerprints.";
inline constexpr std::string_view kInconsistentEnrollmentSentence =
    "Enrollment was inconsistent with an existing fingerprint. Ask the owner to review it.";
inline constexpr std::string_view kEnrollmentLimitSentence =
    "This reader has reached its protected enrollment limit. Ask the owner to remove unused "
    "enrollments.";
inline constexpr std::string_view kEnrollmentNotSavedSentence =
    "This enrollment is not saved on this computer.";

inline constexpr std::uint8_t kTemplateStoreVersion = 1;
inline constexpr std::size_t kTemplateStoreLimit = 1000;
inline constexpr std::uint8_t kFirstFinger = 1;
inline constexpr std::uint8_t kLastFinger = 10;
inline constexpr std::string_view kSecugenReferencePrefix = "secugen-";
// From the start of the captures: both enrollment captures, the searches and the save; the one
// identification capture and its search.
inline constexpr std::chrono::seconds kEnrollDeadline{20};
inline constexpr std::chrono::seconds kIdentifyDeadline{12};

// "Fingerprint not recognized. Check its enrollment and try again."
std::string fingerprint_not_recognized();
// "Protected storage is busy."
std::string protected_storage_busy();

// "secugen-enrollments:" + organization id + ":" + reader id, both hyphenated lower case.
std::string secugen_enrollments_key(const Uuid& organization_id, const Uuid& device_id);
// "secugen-" + the 32 lower-case hexadecimal digits of the record id.
std::string secugen_enrollment_reference(const Uuid& record_id);

// Version 1, the reader's own non-nil id, at most 1000 records, each with a non-nil id that no
// other record has and a finger 1..10 (the 400 bytes are the record type's own).
std::expected<void, std::string> verify_template_database(const records::TemplateDatabase& store,
                                                          const Uuid& device_id);

// The reader's verified store for the organization of `session`, read under the storage lock;
// an empty version 1 store when none is saved yet (nothing is written then).
std::expected<records::TemplateDatabase, std::string> load_template_database(
    core::Desktop& desktop, const records::Session& session, const Uuid& device_id);

// The caller's re-checks (`core::recheck_before_write`, on `clock`), then the write under the
// storage lock. A store that does not verify for `device_id` is not written.
std::expected<void, std::string> save_template_database(core::Desktop& desktop,
                                                        const core::WriteRecheck& recheck,
                                                        const Uuid& organization_id,
                                                        const Uuid& device_id,
                                                        const records::TemplateDatabase& store,
                                                        const Clock& clock = system_clock());

// What an enrollment needs to save its store: the shared state, the caller's re-check captured at
// the command's start, and the ids that name the store.
struct TemplateSaveInputs {
    core::Desktop& desktop;
    core::WriteRecheck recheck;
    Uuid organization_id;
    Uuid device_id;
};

// Where the runtime is found, which lock guards it, and how time is read and waited (the
// program's own by default; tests give a fake clock and stand-in places).
struct SecugenScanOptions {
    SecugenAccess access{};
    SecugenTiming timing{};
};

// The id of the one record whose template matches `capture`, none when no record matches. The
// caller holds the runtime lock with the reader open; `deadline` is on `clock`'s monotonic time.
std::expected<std::optional<Uuid>, std::string> find_matching_enrollment(
    SecugenRuntime& runtime, const records::TemplateDatabase& store,
    std::span<const std::uint8_t> capture, const ScanClaim& claim,
    std::chrono::nanoseconds deadline, const Clock& clock);

// The inner steps with the reader open and the runtime lock held.
std::expected<records::EnrollmentResult, std::string> enroll_secugen_finger(
    SecugenRuntime& runtime, const records::SecugenSetup& setup, std::uint8_t finger,
    const ScanClaim& claim, records::TemplateDatabase& store, const TemplateSaveInputs& save,
    const SecugenTiming& timing = {});
std::expected<records::EnrollmentResult, std::string> identify_secugen_finger(
    SecugenRuntime& runtime, const records::SecugenSetup& setup, const ScanClaim& claim,
    const records::TemplateDatabase& store, const SecugenTiming& timing = {});

// Claims the scan slot, takes the runtime lock, opens the configured reader, runs the inner
// steps, then closes the runtime, releases the lock and ends the claim. The store is consumed.
std::expected<records::EnrollmentResult, std::string> enroll_secugen(
    const records::SecugenSetup& setup, std::uint8_t finger, std::shared_ptr<core::ScanSlot> slot,
    const TemplateSaveInputs& save, records::TemplateDatabase store,
    const SecugenScanOptions& options = {});
std::expected<records::EnrollmentResult, std::string> identify_secugen(
    const records::SecugenSetup& setup, std::shared_ptr<core::ScanSlot> slot,
    records::TemplateDatabase store, const SecugenScanOptions& options = {});

// Removes the record whose reference equals `reference` byte for byte; the others keep their
// order. The store is left as it was on failure; the caller saves it on success.
std::expected<void, std::string> remove_secugen_enrollment(records::TemplateDatabase& store,
                                                           const Uuid& device_id,
                                                           std::string_view reference);

}  // namespace bv::readers
