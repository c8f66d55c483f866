/*
 * Enrolls and identifies fingers against a template store kept, per organization and device, in
 * the protected record storage. `enroll_secugen` and `identify_secugen` claim the scan slot, take
 * the runtime lock, open the reader through `with_open_reader`, and then run the inner operation
 * on their own copy of the store. Identification captures once and compares the capture with every
 * record. Enrollment captures twice, requires the two captures to match each other, and returns
 * the existing reference when both already match one record; otherwise it adds a new record and
 * saves the store. `verify_template_database` is checked on load, before save, before removal, and
 * at the start of both inner operations.
 */
#include "readers/secugen_enrollment.hpp"

#include <unordered_set>
#include <utility>

#include "core/storage.hpp"

namespace bv::readers {
namespace {

std::unexpected<std::string> refuse(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Hashes the raw bytes of the id as a string view, so `Uuid` can key the duplicate check in
// `verify_template_database`.
struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    }
};

std::expected<core::CredentialStore*, std::string> credentials_of(const core::Desktop& desktop) {
    // A desktop without a credential store gets a sentence here instead of a null dereference
    // later.
    if (!desktop.credentials)
        return refuse("The operating-system credential store is unavailable.");
    return desktop.credentials.get();
}

// Passed to `save_protected_record` as the encoder that turns the store into text.
std::expected<std::string, std::string> encode_store(const records::TemplateDatabase& store) {
    return records::write_template_database_text(store);
}

// The checks both inner operations start with, in their order.
std::expected<void, std::string> check_reader_and_store(const records::SecugenSetup& setup,
                                                        const records::TemplateDatabase& store) {
    if (auto valid = validate_secugen_setup(setup); !valid)
        return valid;
    if (auto verified = verify_template_database(store, setup.device_id); !verified)
        return verified;
    // `validate_secugen_setup` allows a setup with no serial, but scans do not: opening must
    // always compare the reader against a saved serial.
    if (!setup.expected_serial)
        return refuse(kSecugenSerialRequiredSentence);
    return {};
}

// The outer steps shared by enrollment and identification. `inner` runs with the reader open and
// the runtime lock held; the runtime closes before the lock is released, and the claim ends last.
template <typename Inner>
std::expected<records::EnrollmentResult, std::string> with_open_reader(
    const records::SecugenSetup& setup, std::shared_ptr<core::ScanSlot> slot,
    const SecugenScanOptions& options, Inner&& inner) {
    // The claim is taken before the lock, so a second scan is refused without touching the runtime
    // lock. The locals are destroyed in reverse order of declaration, so the order of these three
    // declarations is what gives the close, release and claim order.
    auto claim = claim_scan_slot(std::move(slot));
    if (!claim)
        return std::unexpected(std::move(claim.error()));
    auto held = options.access.lock->lock();
    if (!held)
        return refuse(kSecugenRuntimeUnavailableSentence);
    auto runtime = open_secugen_reader(setup, options.access.places);
    if (!runtime)
        return std::unexpected(std::move(runtime.error()));
    return inner(*runtime, *claim);
}

}  // namespace

std::string fingerprint_not_recognized() {
    return "Fingerprint not recognized. Check its enrollment and try again.";
}

std::string protected_storage_busy() {
    return std::string(core::kStorageBusy);
}

// For example "secugen-enrollments:" followed by the organization and device ids with colons
// between, so every organization and device has its own stored record.
std::string secugen_enrollments_key(const Uuid& organization_id, const Uuid& device_id) {
    return "secugen-enrollments:" + organization_id.to_string() + ":" + device_id.to_string();
}

// `remove_secugen_enrollment` compares references in this same form, so both must keep using
// `to_simple`.
std::string secugen_enrollment_reference(const Uuid& record_id) {
    return std::string(kSecugenReferencePrefix) + record_id.to_simple();
}

std::expected<void, std::string> verify_template_database(const records::TemplateDatabase& store,
                                                          const Uuid& device_id) {
    // An empty store passes. A nil `device_id` fails even when the stored device is also nil.
    const bool header_ok = store.version == kTemplateStoreVersion && !device_id.is_nil() &&
                           store.device == device_id && store.records.size() <= kTemplateStoreLimit;
    if (!header_ok)
        return refuse(kTemplateStoreNotVerifiedSentence);
    std::unordered_set<Uuid, UuidHash> seen;
    seen.reserve(store.records.size());
    for (const records::TemplateRecord& record : store.records) {
        // The 400 bytes are guaranteed by the record type itself.
        if (record.id.is_nil() || record.finger < kFirstFinger || record.finger > kLastFinger ||
            !seen.insert(record.id).second) {
            return refuse(kTemplateStoreNotVerifiedSentence);
        }
    }
    return {};
}

std::expected<records::TemplateDatabase, std::string> load_template_database(
    core::Desktop& desktop, const records::Session& session, const Uuid& device_id) {
    records::TemplateDatabase store;
    {
        // The braces limit the storage lock to the read; verification runs after the lock is
        // released.
        auto held = core::lock_storage(desktop.protected_folder);
        if (!held)
            return std::unexpected(std::move(held.error()));
        auto credentials = credentials_of(desktop);
        if (!credentials)
            return std::unexpected(std::move(credentials.error()));
        auto saved = core::load_protected_record(
            *held, **credentials, secugen_enrollments_key(session.organization.id, device_id),
            records::read_template_database_text);
        if (!saved)
            return std::unexpected(std::move(saved.error()));
        // No saved record means no enrollments yet: an empty store of the current version for this
        // device.
        if (*saved)
            store = std::move(**saved);
        else
            store = records::TemplateDatabase{kTemplateStoreVersion, device_id, {}};
    }
    // A loaded store for another device, of another version, or with bad records is refused here
    // rather than used.
    if (auto verified = verify_template_database(store, device_id); !verified)
        return std::unexpected(std::move(verified.error()));
    return store;
}

std::expected<void, std::string> save_template_database(
    core::Desktop& desktop, const core::WriteRecheck& recheck, const Uuid& organization_id,
    const Uuid& device_id, const records::TemplateDatabase& store, const Clock& clock) {
    // A store that would not load again is never written over a good one.
    if (auto verified = verify_template_database(store, device_id); !verified)
        return verified;
    // The recheck runs before the storage lock is taken.
    if (auto rechecked = core::recheck_before_write(desktop, recheck, clock); !rechecked)
        return rechecked;
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return std::unexpected(std::move(held.error()));
    auto credentials = credentials_of(desktop);
    if (!credentials)
        return std::unexpected(std::move(credentials.error()));
    return core::save_protected_record(*held, **credentials,
                                       secugen_enrollments_key(organization_id, device_id), store,
                                       encode_store);
}

std::expected<std::optional<Uuid>, std::string> find_matching_enrollment(
    SecugenRuntime& runtime, const records::TemplateDatabase& store,
    std::span<const std::uint8_t> capture, const ScanClaim& claim,
    std::chrono::nanoseconds deadline, const Clock& clock) {
    std::optional<Uuid> found;
    // Every record is compared, even after a match: a finger stored twice must be seen as such.
    for (const records::TemplateRecord& record : store.records) {
        // Each comparison is preceded by a cancel and deadline test, so a long store can be
        // stopped between records. An empty store returns no match.
        if (auto go_on = check_scan_continues(claim, deadline, clock); !go_on)
            return std::unexpected(std::move(go_on.error()));
        auto matched = match_secugen_templates(runtime, capture, record.bytes);
        if (!matched)
            return std::unexpected(std::move(matched.error()));
        if (!*matched)
            continue;
        // The same id matching again is accepted; two different ids matching one capture are
        // refused as ambiguous.
        if (found && *found != record.id)
            return refuse(kAmbiguousMatchSentence);
        found = record.id;
    }
    return found;
}

std::expected<records::EnrollmentResult, std::string> identify_secugen_finger(
    SecugenRuntime& runtime, const records::SecugenSetup& setup, const ScanClaim& claim,
    const records::TemplateDatabase& store, const SecugenTiming& timing) {
    if (auto checked = check_reader_and_store(setup, store); !checked)
        return std::unexpected(std::move(checked.error()));
    // An empty store is refused before any capture, so the user is never asked for a finger that
    // could not match.
    if (store.records.empty())
        return refuse(kNoEnrollmentsSentence);
    const Clock& clock = *timing.clock;
    // The capture is also capped at 8 s from its own start, so whichever ends first bounds it.
    const auto deadline = clock.monotonic() + kIdentifyDeadline;
    if (auto go_on = check_scan_continues(claim, deadline, clock); !go_on)
        return std::unexpected(std::move(go_on.error()));
    // Finger 0 with `enrolling` false selects the identification quality minimum.
    auto capture = capture_secugen_template(runtime, 0, false, claim, deadline, timing);
    if (!capture)
        return std::unexpected(std::move(capture.error()));
    auto found = find_matching_enrollment(runtime, store, *capture, claim, deadline, clock);
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(fingerprint_not_recognized());
    // A cancel or time-out during matching discards even a found match.
    if (auto go_on = check_scan_continues(claim, deadline, clock); !go_on)
        return std::unexpected(std::move(go_on.error()));
    return records::EnrollmentResult{secugen_enrollment_reference(**found), false};
}

std::expected<records::EnrollmentResult, std::string> enroll_secugen_finger(
    SecugenRuntime& runtime, const records::SecugenSetup& setup, std::uint8_t finger,
    const ScanClaim& claim, records::TemplateDatabase& store, const TemplateSaveInputs& save,
    const SecugenTiming& timing) {
    if (auto checked = check_reader_and_store(setup, store); !checked)
        return std::unexpected(std::move(checked.error()));
    if (finger < kFirstFinger || finger > kLastFinger)
        return refuse(kChooseFingerSentence);
    const Clock& clock = *timing.clock;
    const auto deadline = clock.monotonic() + kEnrollDeadline;
    const auto go_on = [&]() { return check_scan_continues(claim, deadline, clock); };
    if (auto ok = go_on(); !ok)
        return std::unexpected(std::move(ok.error()));

    // The second capture follows the first at once: the page's prompt covers both.
    auto first = capture_secugen_template(runtime, finger, true, claim, deadline, timing);
    if (!first)
        return std::unexpected(std::move(first.error()));
    auto second = capture_secugen_template(runtime, finger, true, claim, deadline, timing);
    if (!second)
        return std::unexpected(std::move(second.error()));
    if (auto ok = go_on(); !ok)
        return std::unexpected(std::move(ok.error()));

    auto same = match_secugen_templates(runtime, *first, *second);
    if (!same)
        return std::unexpected(std::move(same.error()));
    // Two captures that do not match each other are refused before the store is searched.
    if (!*same)
        return refuse(kCapturesDifferSentence);

    auto first_found = find_matching_enrollment(runtime, store, *first, claim, deadline, clock);
    if (!first_found)
        return std::unexpected(std::move(first_found.error()));
    auto second_found = find_matching_enrollment(runtime, store, *second, claim, deadline, clock);
    if (!second_found)
        return std::unexpected(std::move(second_found.error()));
    // Both captures already match the same record: its reference is returned with the flag true,
    // and nothing is saved.
    if (*first_found && *second_found && **first_found == **second_found)
        return records::EnrollmentResult{secugen_enrollment_reference(**first_found), true};
    // Only one capture matching, or the two matching different records, is refused rather than
    // adding a record beside an existing one.
    if (*first_found || *second_found)
        return refuse(kInconsistentEnrollmentSentence);
    if (store.records.size() >= kTemplateStoreLimit)
        return refuse(kEnrollmentLimitSentence);

    const Uuid id = uuid_v4();
    // The first capture is stored; the second served only to confirm it.
    store.records.push_back(records::TemplateRecord{id, finger, *first});
    // From here until the save succeeds a failure must leave the caller's copy as it came in.
    const auto unsaved = [&](std::string sentence) {
        store.records.pop_back();
        return std::unexpected(std::move(sentence));
    };
    if (auto ok = go_on(); !ok)
        return unsaved(std::move(ok.error()));
    // `save_template_database` verifies the grown store again, so a store over the limit or with a
    // duplicate id is never written.
    if (auto saved = save_template_database(save.desktop, save.recheck, save.organization_id,
                                            save.device_id, store, clock);
        !saved) {
        return unsaved(std::move(saved.error()));
    }
    // The record is stored now; a cancel or time-out is still reported as such.
    if (auto ok = go_on(); !ok)
        return std::unexpected(std::move(ok.error()));
    return records::EnrollmentResult{secugen_enrollment_reference(id), false};
}

std::expected<records::EnrollmentResult, std::string> enroll_secugen(
    const records::SecugenSetup& setup, std::uint8_t finger, std::shared_ptr<core::ScanSlot> slot,
    const TemplateSaveInputs& save, records::TemplateDatabase store,
    const SecugenScanOptions& options) {
    // `store` is taken by value, so the caller's store is never changed; only this copy grows and
    // is saved.
    return with_open_reader(setup, std::move(slot), options,
                            [&](SecugenRuntime& runtime, const ScanClaim& claim) {
                                return enroll_secugen_finger(runtime, setup, finger, claim, store,
                                                             save, options.timing);
                            });
}

std::expected<records::EnrollmentResult, std::string> identify_secugen(
    const records::SecugenSetup& setup, std::shared_ptr<core::ScanSlot> slot,
    records::TemplateDatabase store, const SecugenScanOptions& options) {
    // The store copy is only read here; identification never saves.
    return with_open_reader(
        setup, std::move(slot), options, [&](SecugenRuntime& runtime, const ScanClaim& claim) {
            return identify_secugen_finger(runtime, setup, claim, store, options.timing);
        });
}

std::expected<void, std::string> remove_secugen_enrollment(records::TemplateDatabase& store,
                                                           const Uuid& device_id,
                                                           std::string_view reference) {
    // Verification also guarantees unique ids, so at most one record can carry the reference.
    if (auto verified = verify_template_database(store, device_id); !verified)
        return verified;
    for (auto it = store.records.begin(); it != store.records.end(); ++it) {
        if (secugen_enrollment_reference(it->id) == reference) {
            // Only the in-memory `store` changes; writing it back is left to the caller.
            store.records.erase(it);
            return {};
        }
    }
    // A reference that matches no record is refused, and the store is unchanged.
    return refuse(kEnrollmentNotSavedSentence);
}

}  // namespace bv::readers
