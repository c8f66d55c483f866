// The saved attendance readers of one workspace on this computer: the rules of the list (at most
// 50 readers, unique non-nil ids, one physical reader saved once, a selection that names a saved
// reader, display labels that pass the reader name rule, a written record that fits protected
// storage), the changes the commands make to it, the public view the pages see, and its loading
// and saving as the protected record "reader-profiles:<organization id>".
//
// Promises:
// - Every change works on a copy of the list and is committed to the caller's list only when all
//   of its rules passed; a failed change leaves the list exactly as it was.
// - A list is saved only after it was verified, and a loaded list is returned only after it was
//   verified. Every failure is one fixed user sentence.
// - The public view of a profile carries its ids, its kind and how it is reached, never the
//   terminal's sign-in name, password or CA certificate, and never an expected serial number;
//   no sentence here carries any value of a profile.
// - The first load of an organization without a saved list migrates the legacy single-reader
//   record ("reader-config:<organization id>") once: the migrated list is verified, then saved
//   under the same hold of the storage lock; the legacy record is only ever read.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "records/reader_profiles.hpp"
#include "records/reader_setup.hpp"
#include "records/session.hpp"
#include "util/uuid.hpp"

namespace bv::readers {

inline constexpr std::size_t kMaxSavedReaders = 50;
inline constexpr std::size_t kMaxReaderLabels = 50;
// In Unicode scalar values, surrounding white space included.
inline constexpr std::size_t kMaxReaderNameLength = 120;

inline constexpr std::string_view kSavedReadersUnverifiedSentence =
    "Saved reader settings could not be verified. Contact Brelvanta for recovery.";
inline constexpr std::string_view kSavedNamesUnverifiedSentence =
    "Saved reader names could not be verified.";
inline constexpr std::string_view kSavedSettingsUnwritableSentence =
    "Saved reader settings could not be verified.";
inline constexpr std::string_view kSavedReadersTooLargeSentence =
    "Saved reader settings exceed this computer's protected storage limit.";
inline constexpr std::string_view kDuplicateReaderSentence =
    "This physical reader already has a saved configuration. Select it instead of adding it "
    "twice.";
inline constexpr std::string_view kReaderLimitSentence =
    "This computer already has 50 saved readers. Remove an unused local configuration first.";
inline constexpr std::string_view kRegisteredNameSentence =
    "The registered reader name could not be verified.";
inline constexpr std::string_view kReaderNotConfiguredSentence =
    "This reader is not configured on this computer.";
inline constexpr std::string_view kReaderNoLongerConfiguredSentence =
    "This reader is no longer configured on this computer.";
inline constexpr std::string_view kNoSelectedReaderSentence =
    "Ask the gym owner to select a configured attendance reader.";

// The protected record keys of an organization: its saved list, and the legacy single-reader
// record that is read only to migrate it.
std::string reader_profiles_key(const Uuid& organization_id);
std::string legacy_reader_config_key(const Uuid& organization_id);

// Checks the list's rules in their fixed order and answers the first failed rule's sentence.
std::expected<void, std::string> verify_reader_profiles(const records::ReaderProfiles& profiles);

// Whether two profiles stand for one physical reader: same kind, and the same biometric unit and
// database, the same USB device index, or the same terminal address; a SecuGen reader or a
// terminal also when both carry an expected serial and the serials are equal. Texts compare byte
// for byte. The reader ids are not looked at.
bool is_same_physical_reader(const records::ReaderProfile& a, const records::ReaderProfile& b);

// The display-name rule: valid UTF-8, not empty and not only Unicode white space, at most 120
// scalar values, and no character below U+0020 or in U+007F to U+009F. Names are stored exactly
// as given, never trimmed.
bool is_valid_reader_name(std::string_view name);

// Stores the profile (replacing in place the saved profile with its id, whatever its kind, or
// appending it) and selects it. Refuses a second profile of one physical reader and a 51st
// reader; replacing in place is never refused for the count.
std::expected<void, std::string> upsert_reader_profile(records::ReaderProfiles& profiles,
                                                       records::ReaderProfile profile);
// `upsert_reader_profile`, after checking the display name, then stores the name as the
// profile's label, replacing an earlier one.
std::expected<void, std::string> register_reader_profile(records::ReaderProfiles& profiles,
                                                         records::ReaderProfile profile,
                                                         std::string_view name);
std::expected<void, std::string> select_reader_profile(records::ReaderProfiles& profiles,
                                                       const Uuid& reader_id);
// Removes the reader, its label and, when it was selected, the selection.
std::expected<void, std::string> remove_reader_profile(records::ReaderProfiles& profiles,
                                                       const Uuid& reader_id);

// The first saved profile whose id is the selection; none without a usable selection.
std::optional<records::ReaderProfile> selected_reader_profile(
    const records::ReaderProfiles& profiles);

// A list holding the legacy reader as its one, selected, unlabelled profile.
records::ReaderProfiles profiles_from_legacy_config(const records::ReaderConfig& config);

// The public JSON object of a profile (keys ascending): "adapter", "branchId", "deviceId" and
// "unitId" + "databaseId" (biometric), "deviceIndex" (SecuGen) or "address" + "subjectType"
// (terminal).
nlohmann::json reader_profile_to_value(const records::ReaderProfile& profile);
// The public object plus "label" when the list holds a name for the profile's id.
nlohmann::json reader_profile_view(const records::ReaderProfiles& profiles,
                                   const records::ReaderProfile& profile);

std::string saved_reader_settings_error();

// The verified saved list of the session's organization, empty when nothing is saved. Holds the
// storage lock for its whole run, migration included.
std::expected<records::ReaderProfiles, std::string> load_reader_profiles(
    core::Desktop& desktop, const records::Session& session);
// Verifies the list, then replaces the organization's saved list with it.
std::expected<void, std::string> save_reader_profiles(core::Desktop& desktop,
                                                      const records::Session& session,
                                                      const records::ReaderProfiles& profiles);
// A copy of the selected profile, once the signed-in account has access to its branch.
std::expected<records::ReaderProfile, std::string> resolve_selected_reader(
    core::Desktop& desktop, const records::Session& session);

}  // namespace bv::readers
