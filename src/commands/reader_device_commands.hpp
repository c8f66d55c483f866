// The owner's commands that reach the reader devices themselves: listing the readers of this
// computer, the reader detection report, enrolling a finger on the selected reader and removing
// an enrollment from any saved reader.
//
// Promises:
// - Each runs under the reader slot as the gym owner ("organization:write" and the owner role),
//   checked before any device, store or reader request; all device work runs as one blocking
//   job, and a job that does not answer gives the command's own "…was interrupted." sentence.
// - Listing keeps no generation and cannot be cancelled; detection compares the generation
//   before its job, inside it and after it. After the job both confirm the session, then (for
//   detection) the generation.
// - Enrollment and removal check the generation after the job, then confirm the session; a
//   failure there is reported although the job's single write is done and stays done.
// - Removal checks the reference before any profile is loaded or request sent, and accepts only
//   a scanner record of this device and branch in mode "hardware" (its state is not examined).
// - None of them writes a profile or a reader setting.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "util/uuid.hpp"

namespace bv::commands {

inline constexpr std::string_view kDiscoveryInterruptedSentence =
    "Reader discovery was interrupted.";
inline constexpr std::string_view kDetectionInterruptedSentence =
    "Reader detection was interrupted.";
inline constexpr std::string_view kEnrollmentInterruptedSentence =
    "Reader enrollment was interrupted.";
inline constexpr std::string_view kRemovalInterruptedSentence =
    "Enrollment removal was interrupted. Check the reader before retrying.";
inline constexpr std::string_view kPairBeforeEnrollingSentence =
    "Pair this reader before enrolling a fingerprint.";
inline constexpr std::string_view kInvalidReferenceSentence =
    "Choose a valid enrollment reference from this reader.";
inline constexpr std::string_view kNotHardwareEnrollmentSentence =
    "This enrollment does not belong to a hardware reader in this gym and branch.";

// Longest enrollment reference the removal accepts, in bytes.
inline constexpr std::size_t kEnrollmentReferenceMax = 64;

// 1 to 64 bytes, each an ASCII letter, an ASCII digit, "_" or "-".
bool valid_enrollment_reference(std::string_view reference);

// The command bodies, for a frame that holds the reader slot (and, all but the listing, a kept
// generation).
CommandResult list_readers(Frame& frame);
CommandResult detect_readers(Frame& frame);
CommandResult enroll(Frame& frame, std::uint8_t finger);
CommandResult remove_enrollment(Frame& frame, const Uuid& device_id, const std::string& reference);

std::expected<Runner, std::string> prepare_readers(const Arguments& args);
std::expected<Runner, std::string> prepare_detect_readers(const Arguments& args);
std::expected<Runner, std::string> prepare_enroll(const Arguments& args);
std::expected<Runner, std::string> prepare_remove_enrollment(const Arguments& args);

}  // namespace bv::commands
