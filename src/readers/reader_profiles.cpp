/*
 * Keeps one organization's list of saved readers consistent and persisted, with
 * verify_reader_profiles as the gate every change and both storage directions pass. upsert and
 * register change a copy, verify it and only then assign it back. select and remove verify the
 * given list and change it in place only after their lookup passed. Loading and saving take the
 * storage lock on the protected folder, fetch the credential store from the desktop, and go
 * through the core protected-record helpers, with write_list_text serving as both serializer and
 * final UTF-8 check. The public JSON view is built field by field from the profile variant.
 */
#include "readers/reader_profiles.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/session.hpp"
#include "core/storage.hpp"
#include "records/attendance.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::readers {
namespace {

using records::ReaderConfig;
using records::ReaderProfile;
using records::ReaderProfiles;
using records::SecugenSetup;
using records::Session;
using records::TerminalSetup;

// Turns a fixed sentence into the error of any std::expected, whatever its value type.
std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// An absent text counts as valid; only a present one is checked.
bool optional_utf8(const std::optional<std::string>& text) {
    return !text || is_valid_utf8(*text);
}

// Whether every text of the profile is UTF-8. The record writer puts U+FFFD in place of a byte
// that is not, so such a profile would be saved as something other than what was set up.
bool texts_are_utf8(const ReaderProfile& profile) {
    // A biometric config always passes. The last branch checks the terminal's address, sign-in
    // name and password, plus its certificate and serial when present.
    return std::visit(
        [](const auto& setup) {
            using T = std::decay_t<decltype(setup)>;
            if constexpr (std::is_same_v<T, ReaderConfig>)
                return true;
            else if constexpr (std::is_same_v<T, SecugenSetup>)
                return optional_utf8(setup.expected_serial);
            else
                return is_valid_utf8(setup.address) && is_valid_utf8(setup.username) &&
                       is_valid_utf8(setup.password) && optional_utf8(setup.ca_certificate_pem) &&
                       optional_utf8(setup.expected_serial);
        },
        profile);
}

// The stored JSON text of the list, or the sentence of a list that cannot be written as it is.
std::expected<std::string, std::string> write_list_text(const ReaderProfiles& profiles) {
    // Labels are checked first. Any invalid label or profile text gives the one generic
    // unwritable-settings sentence, which never names the text that failed.
    const bool labels_utf8 =
        std::all_of(profiles.labels.begin(), profiles.labels.end(),
                    [](const auto& label) { return is_valid_utf8(label.second); });
    if (!labels_utf8 ||
        !std::all_of(profiles.readers.begin(), profiles.readers.end(), texts_are_utf8))
        return std::unexpected(saved_reader_settings_error());
    return records::write_reader_profiles_text(profiles);
}

// Two absent serials, or one absent, never match: two SecuGen setups without expected serials are
// the same reader only by device index.
bool both_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == *b;
}

// Setup always gives the desktop a credential store; without one no protected record can be
// opened, which is what the store says when it cannot be reached.
std::expected<core::CredentialStore*, std::string> credentials_of(const core::Desktop& desktop) {
    if (!desktop.credentials)
        return fail("The operating-system credential store is unavailable.");
    return desktop.credentials.get();
}

// Returns an iterator into profiles.readers, end() when no profile has the id. The list is taken
// by non-const reference so callers can write through the iterator.
auto find_reader(ReaderProfiles& profiles, const Uuid& reader_id) {
    return std::find_if(
        profiles.readers.begin(), profiles.readers.end(),
        [&](const ReaderProfile& p) { return records::profile_device_id(p) == reader_id; });
}

}  // namespace

std::string reader_profiles_key(const Uuid& organization_id) {
    // The organization id's text form gives each organization its own record key.
    return "reader-profiles:" + organization_id.to_string();
}

std::string legacy_reader_config_key(const Uuid& organization_id) {
    return "reader-config:" + organization_id.to_string();
}

std::string saved_reader_settings_error() {
    return std::string(kSavedSettingsUnwritableSentence);
}

std::expected<void, std::string> verify_reader_profiles(const ReaderProfiles& profiles) {
    // Size is checked before the loop, so an oversized list fails without being walked.
    if (profiles.readers.size() > kMaxSavedReaders)
        return fail(kSavedReadersUnverifiedSentence);
    std::set<Uuid> seen;
    for (const ReaderProfile& profile : profiles.readers) {
        const Uuid& id = records::profile_device_id(profile);
        // A nil device or branch id, or an id already seen, fails the whole list; seen also feeds
        // the selection and label checks that follow.
        if (id.is_nil() || records::profile_branch_id(profile).is_nil() || !seen.insert(id).second)
            return fail(kSavedReadersUnverifiedSentence);
    }
    // An absent selection is allowed, but a present one must name a saved profile, so a list with
    // no readers cannot hold a selection.
    if (profiles.selected && !seen.contains(*profiles.selected))
        return fail(kSavedReadersUnverifiedSentence);
    if (profiles.labels.size() > kMaxReaderLabels)
        return fail(kSavedNamesUnverifiedSentence);
    for (const auto& [id, name] : profiles.labels) {
        // A label whose id is not among the readers fails the list, so removing a reader must also
        // drop its label.
        if (!seen.contains(id) || !is_valid_reader_name(name))
            return fail(kSavedNamesUnverifiedSentence);
    }
    auto text = write_list_text(profiles);
    if (!text)
        return std::unexpected(std::move(text.error()));
    // size() counts bytes of the written JSON, not characters.
    if (text->size() > core::kProtectedRecordMax)
        return fail(kSavedReadersTooLargeSentence);
    return {};
}

bool is_same_physical_reader(const ReaderProfile& a, const ReaderProfile& b) {
    // Different kinds are never one reader. This check also guarantees that b holds T, so std::get
    // below cannot throw bad_variant_access.
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&b](const auto& first) {
            using T = std::decay_t<decltype(first)>;
            const T& second = std::get<T>(b);
            if constexpr (std::is_same_v<T, ReaderConfig>)
                return first.unit_id == second.unit_id && first.database_id == second.database_id;
            else if constexpr (std::is_same_v<T, SecugenSetup>)
                return first.device_index == second.device_index ||
                       both_equal(first.expected_serial, second.expected_serial);
            else
                return first.address == second.address ||
                       both_equal(first.expected_serial, second.expected_serial);
        },
        a);
}

bool is_valid_reader_name(std::string_view name) {
    if (!is_valid_utf8(name) || records::is_blank(name))
        return false;
    // length counts code points, not bytes: a name of 120 two-byte letters is 240 bytes and still
    // passes.
    std::size_t length = 0;
    bool control = false;
    for_each_code_point(name, [&](char32_t c) {
        ++length;
        // C0 controls below 0x20, DEL at 0x7F and C1 controls from 0x80 to 0x9F are flagged; the
        // walk keeps counting after a hit.
        control = control || c < 0x20 || (c >= 0x7F && c <= 0x9F);
    });
    return !control && length <= kMaxReaderNameLength;
}

std::expected<void, std::string> upsert_reader_profile(ReaderProfiles& profiles,
                                                       ReaderProfile profile) {
    // The incoming list is verified first, so a change is never layered over a list that already
    // breaks a rule.
    if (auto valid = verify_reader_profiles(profiles); !valid)
        return valid;
    const Uuid id = records::profile_device_id(profile);
    for (const ReaderProfile& saved : profiles.readers) {
        // The profile's own id is skipped, so re-saving a reader with changed settings is not a
        // duplicate of itself; a different id on the same hardware is refused.
        if (records::profile_device_id(saved) != id && is_same_physical_reader(saved, profile))
            return fail(kDuplicateReaderSentence);
    }
    // Work on a copy: the caller's list changes only at the final assignment.
    ReaderProfiles changed = profiles;
    if (auto existing = find_reader(changed, id); existing != changed.readers.end()) {
        *existing = std::move(profile);
    } else {
        // The limit applies only to appends: with 50 saved, replacing one still succeeds.
        if (changed.readers.size() >= kMaxSavedReaders)
            return fail(kReaderLimitSentence);
        changed.readers.push_back(std::move(profile));
    }
    // Storing a profile always makes it the selected reader.
    changed.selected = id;
    // Verified again because the new profile may carry a nil id or branch, or make the written
    // text too large.
    if (auto valid = verify_reader_profiles(changed); !valid)
        return valid;
    profiles = std::move(changed);
    return {};
}

std::expected<void, std::string> register_reader_profile(ReaderProfiles& profiles,
                                                         ReaderProfile profile,
                                                         std::string_view name) {
    if (!is_valid_reader_name(name))
        return fail(kRegisteredNameSentence);
    const Uuid id = records::profile_device_id(profile);
    // The label goes onto the copy only after upsert succeeded on that same copy, so a refused
    // profile leaves neither profile nor name behind.
    ReaderProfiles changed = profiles;
    if (auto stored = upsert_reader_profile(changed, std::move(profile)); !stored)
        return stored;
    changed.labels.insert_or_assign(id, std::string(name));
    profiles = std::move(changed);
    return {};
}

std::expected<void, std::string> select_reader_profile(ReaderProfiles& profiles,
                                                       const Uuid& reader_id) {
    // The list must verify before the selection moves, so a damaged list is reported rather than
    // selected from.
    if (auto valid = verify_reader_profiles(profiles); !valid)
        return valid;
    if (find_reader(profiles, reader_id) == profiles.readers.end())
        return fail(kReaderNotConfiguredSentence);
    profiles.selected = reader_id;
    return {};
}

std::expected<void, std::string> remove_reader_profile(ReaderProfiles& profiles,
                                                       const Uuid& reader_id) {
    if (auto valid = verify_reader_profiles(profiles); !valid)
        return valid;
    if (find_reader(profiles, reader_id) == profiles.readers.end())
        return fail(kReaderNoLongerConfiguredSentence);
    // erase_if removes every profile with the id; verification has already ensured there is
    // exactly one.
    std::erase_if(profiles.readers, [&](const ReaderProfile& p) {
        return records::profile_device_id(p) == reader_id;
    });
    profiles.labels.erase(reader_id);
    // Comparing an empty optional with a Uuid gives false, so an absent selection stays absent.
    if (profiles.selected == reader_id)
        profiles.selected.reset();
    return {};
}

std::optional<ReaderProfile> selected_reader_profile(const ReaderProfiles& profiles) {
    if (!profiles.selected)
        return std::nullopt;
    // A selection that names no profile yields nullopt rather than an error, and the caller
    // chooses the sentence.
    for (const ReaderProfile& profile : profiles.readers) {
        if (records::profile_device_id(profile) == *profiles.selected)
            return profile;
    }
    return std::nullopt;
}

ReaderProfiles profiles_from_legacy_config(const ReaderConfig& config) {
    ReaderProfiles profiles;
    profiles.readers.emplace_back(config);
    profiles.selected = config.device_id;
    return profiles;
}

nlohmann::json reader_profile_to_value(const ReaderProfile& profile) {
    // Every member is named here on purpose: the setups also hold sign-in details and expected
    // serials, which a page never sees.
    nlohmann::json value = nlohmann::json::object();
    // The shared ids and the adapter come through the profile helpers, so they are written the
    // same way for every kind.
    value["deviceId"] = records::profile_device_id(profile).to_string();
    value["branchId"] = records::profile_branch_id(profile).to_string();
    value["adapter"] = std::string(records::profile_adapter(profile));
    std::visit(
        [&value](const auto& setup) {
            using T = std::decay_t<decltype(setup)>;
            if constexpr (std::is_same_v<T, ReaderConfig>) {
                value["unitId"] = setup.unit_id;
                value["databaseId"] = setup.database_id.to_string();
            } else if constexpr (std::is_same_v<T, SecugenSetup>) {
                value["deviceIndex"] = setup.device_index;
            } else {
                value["address"] = setup.address;
                value["subjectType"] = records::subject_type_to_value(setup.subject_type);
            }
        },
        profile);
    return value;
}

nlohmann::json reader_profile_view(const ReaderProfiles& profiles, const ReaderProfile& profile) {
    nlohmann::json value = reader_profile_to_value(profile);
    // An unlabelled profile's view has no label key at all, rather than a null.
    if (auto label = profiles.labels.find(records::profile_device_id(profile));
        label != profiles.labels.end())
        value["label"] = label->second;
    return value;
}

std::expected<ReaderProfiles, std::string> load_reader_profiles(core::Desktop& desktop,
                                                                const Session& session) {
    // held keeps the storage lock until return, and every record call below goes through it.
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return std::unexpected(std::move(held.error()));
    auto store = credentials_of(desktop);
    if (!store)
        return std::unexpected(std::move(store.error()));
    core::CredentialStore& credentials = **store;
    const Uuid& organization_id = session.organization.id;

    // An error here is a failed read; an empty optional inside the success means no record exists
    // under this key.
    auto saved =
        core::load_protected_record(*held, credentials, reader_profiles_key(organization_id),
                                    records::read_reader_profiles_text);
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    ReaderProfiles profiles;
    // When the new record exists, the legacy record is not read at all.
    if (*saved) {
        profiles = std::move(**saved);
    } else {
        auto legacy = core::load_protected_record(*held, credentials,
                                                  legacy_reader_config_key(organization_id),
                                                  records::read_reader_config_text);
        if (!legacy)
            return std::unexpected(std::move(legacy.error()));
        // With neither record present, the list stays empty and nothing is written.
        if (*legacy) {
            profiles = profiles_from_legacy_config(**legacy);
            // A migrated list is checked before it becomes the saved list, so a damaged legacy
            // record never turns into a saved list that every later load refuses.
            if (auto valid = verify_reader_profiles(profiles); !valid)
                return std::unexpected(std::move(valid.error()));
            // The migrated list is written under the new key through write_list_text; the legacy
            // record is left as it was.
            auto written = core::save_protected_record(*held, credentials,
                                                       reader_profiles_key(organization_id),
                                                       profiles, write_list_text);
            if (!written)
                return std::unexpected(std::move(written.error()));
        }
    }
    // Runs on every path, so a list read from storage is checked as well, not only a migrated one.
    if (auto valid = verify_reader_profiles(profiles); !valid)
        return std::unexpected(std::move(valid.error()));
    return profiles;
}

std::expected<void, std::string> save_reader_profiles(core::Desktop& desktop,
                                                      const Session& session,
                                                      const ReaderProfiles& profiles) {
    // Verification comes before the lock, so an invalid list fails without touching storage.
    if (auto valid = verify_reader_profiles(profiles); !valid)
        return valid;
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return std::unexpected(std::move(held.error()));
    auto store = credentials_of(desktop);
    if (!store)
        return std::unexpected(std::move(store.error()));
    return core::save_protected_record(*held, **store, reader_profiles_key(session.organization.id),
                                       profiles, write_list_text);
}

std::expected<ReaderProfile, std::string> resolve_selected_reader(core::Desktop& desktop,
                                                                  const Session& session) {
    // Loads, and so verifies and possibly migrates, the whole list just to pick one profile.
    auto profiles = load_reader_profiles(desktop, session);
    if (!profiles)
        return std::unexpected(std::move(profiles.error()));
    auto selected = selected_reader_profile(*profiles);
    if (!selected)
        return fail(kNoSelectedReaderSentence);
    // Uses the selected profile's branch; when the account cannot reach it, the access check's own
    // sentence is returned, not a reader sentence.
    if (auto allowed = core::require_branch_access(session, records::profile_branch_id(*selected));
        !allowed)
        return std::unexpected(std::move(allowed.error()));
    return std::move(*selected);
}

}  // namespace bv::readers
