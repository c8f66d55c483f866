/*
 * Connects the readers to a fingerprint framework reached through a WinBioApi table. It checks
 * reader settings, turns framework result codes into sentences, lists units, and runs identify,
 * enroll and delete on private-pool sessions. Each session passes through a shared slot:
 * open_wbf_session stores its handle there under the slot's lock and refuses a second session,
 * close_wbf_session clears it, and cancel_wbf_scan reads it to cancel the running scan. Enroll and
 * delete recheck the desktop just before writing. Enrollment references are "wbf-" plus the
 * template GUID's 32 hex digits, and parse_wbf_reference reads them back.
 */
#include "readers/wbf.hpp"

#include <cstdio>
#include <utility>

#include "core/storage.hpp"
#include "platform/winbio/winbio_fprint_codes.hpp"
#include "records/reader_profiles.hpp"
#include "util/utf16.hpp"

namespace bv::readers {

using platform::HResult;
using platform::WinBioApi;
using platform::WinBioGuid;
using platform::WinBioIdentity;

namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The full fixed-size UTF-16 field is passed; utf16_field decides where the text inside it ends.
std::string unit_text(const char16_t (&field)[platform::kWinBioTextUnits]) {
    return utf16_to_utf8(utf16_field(field, platform::kWinBioTextUnits));
}

// Releases an array the framework handed out, on every way out.
struct UnitArray {
    const WinBioApi& api;
    platform::WinBioUnitSchema* records = nullptr;
    ~UnitArray() {
        if (records != nullptr) {
            (void)api.free(records);
        }
    }
};

}  // namespace

WbfResult validate_reader_config(const records::ReaderConfig& config) {
    // A zero unit id or any nil UUID makes the whole config unusable.
    if (config.unit_id == 0 || config.device_id.is_nil() || config.branch_id.is_nil() ||
        config.database_id.is_nil()) {
        return fail(kWbfConfigSentence);
    }
    return {};
}

// Accepts exactly "wbf-" followed by 32 hex digits in either case; the explicit digit check keeps
// other forms out of parse_uuid, and a nil id is refused.
std::expected<WinBioGuid, std::string> parse_wbf_reference(std::string_view reference) {
    constexpr std::string_view prefix = "wbf-";
    if (!reference.starts_with(prefix)) {
        return fail(kWbfNotAReferenceSentence);
    }
    const std::string_view digits = reference.substr(prefix.size());
    if (digits.size() != 32) {
        return fail(kWbfBadReferenceSentence);
    }
    for (char c : digits) {
        if (!is_hex_digit(c)) {
            return fail(kWbfBadReferenceSentence);
        }
    }
    auto uuid = parse_uuid(digits);
    if (!uuid || uuid->is_nil()) {
        return fail(kWbfBadReferenceSentence);
    }
    return guid_from_uuid(*uuid);
}

WbfResult wbf_error(HResult result) {
    // Any non-negative result is success, including the positive values enroll_capture uses to ask
    // for another sample.
    if (result >= 0) {
        return {};
    }
    switch (result) {
        case platform::kWinBioCanceled:
            return fail(kWbfCancelledSentence);
        case platform::kWinBioBadCapture:
            return fail(kWbfBadCaptureSentence);
        case platform::kWinBioNoMatch:
            return fail(kWbfNotRecognizedSentence);
        default:
            break;
    }
    // Eight hex digits plus the terminator; for example, -2147024891 is written as "80070005".
    char code[9];
    std::snprintf(code, sizeof code, "%08X",
                  static_cast<unsigned>(static_cast<std::uint32_t>(result)));
    // This storage case uses the shared sentence and leaves the code out.
    if (result == platform::kFprintStoreHeld) {
        return fail(core::kStorageInUseElsewhere);
    }
    if (result == platform::kFprintStoreRead || result == platform::kFprintStoreWrite) {
        return std::unexpected(
            "This program's fingerprint database could not be read or saved (0x" +
            std::string(code) +
            "). Check its protected storage and the system's credential store.");
    }
    return std::unexpected("The installed reader driver could not complete this operation (0x" +
                           std::string(code) + "). Check its vendor driver/private-pool setup.");
}

std::expected<records::EnrollmentResult, std::string> wbf_enrollment_reference(
    const WinBioIdentity& identity, bool duplicate) {
    // Only GUID identities can form a reference; any other identity type is refused.
    if (identity.type != platform::kWinBioIdTypeGuid) {
        return fail(kWbfSystemIdentitySentence);
    }
    return records::EnrollmentResult{
        .reference = "wbf-" + uuid_from_guid(identity.value.template_guid).to_simple(),
        .duplicate_enrollment = duplicate,
    };
}

// ---------------------------------------------------------------------------------------------
// The session slot.

WbfSession::WbfSession(const WinBioApi& api, std::shared_ptr<core::WbfSlot> slot,
                       platform::WinBioSessionHandle handle) noexcept
    : api_(&api), slot_(std::move(slot)), handle_(handle) {}

// The moved-from session ends with open_ false, so its destructor closes nothing and only the new
// owner closes the handle.
WbfSession::WbfSession(WbfSession&& other) noexcept
    : api_(other.api_),
      slot_(std::move(other.slot_)),
      handle_(other.handle_),
      open_(std::exchange(other.open_, false)) {}

// Closing in the destructor ends the session on every return from identify, enroll and delete.
WbfSession::~WbfSession() {
    close_wbf_session(*this);
}

std::expected<WbfSession, std::string> open_wbf_session(const WinBioApi& api,
                                                        const records::ReaderConfig& config,
                                                        std::shared_ptr<core::WbfSlot> slot) {
    // The config is checked before the slot is locked, so bad settings never touch the slot.
    if (auto valid = validate_reader_config(config); !valid) {
        return std::unexpected(valid.error());
    }
    auto held = slot->lock();
    if (!held) {
        return fail(core::kReaderUnavailableSentence);
    }
    std::optional<platform::WinBioSessionHandle>& open = **held;
    // One session per slot: a stored handle means another operation is running.
    if (open) {
        return fail(kWbfInUseSentence);
    }
    const platform::WinBioUnitId unit = config.unit_id;
    const WinBioGuid database = guid_from_uuid(config.database_id);
    platform::WinBioSessionHandle handle = 0;
    // Exactly one unit and one database, opened in the private pool.
    const HResult opened =
        api.open_session(platform::kWinBioTypeFingerprint, platform::kWinBioPoolPrivate,
                         platform::kWinBioFlagDefault, &unit, 1, &database, &handle);
    if (auto ok = wbf_error(opened); !ok) {
        return std::unexpected(ok.error());
    }
    // Stored only after a successful open, so a refused open leaves the slot empty; the stored
    // handle is what cancel_wbf_scan reaches.
    open = handle;
    return WbfSession(api, std::move(slot), handle);
}

void close_wbf_session(WbfSession& session) noexcept {
    // The exchange makes closing run once: a second call, or a call on a moved-from session,
    // returns at once.
    if (!std::exchange(session.open_, false)) {
        return;
    }
    try {
        // Discard ends an enrollment that was begun and not committed. Both happen under the
        // slot's lock, so a cancel waiting for it finds the slot empty rather than a closed
        // handle. A poisoned lock cannot be held, but the session is ended all the same.
        auto held = session.slot_->lock();
        (void)session.api_->enroll_discard(session.handle_);
        (void)session.api_->close_session(session.handle_);
        // The slot is cleared only while it still holds this handle, so another session's handle
        // is never erased.
        if (held && **held == session.handle_) {
            (**held).reset();
        }
    } catch (...) {
        // Closing never fails its caller; the slot's own lock reports a fault that happened here.
    }
}

WbfResult cancel_wbf_scan(const WinBioApi& api, core::WbfSlot& slot) {
    auto held = slot.lock();
    if (!held) {
        return fail(core::kReaderUnavailableSentence);
    }
    const std::optional<platform::WinBioSessionHandle>& open = **held;
    // With no session in the slot there is nothing to cancel, and that counts as success.
    if (!open) {
        return {};
    }
    return wbf_error(api.cancel(*open));
}

core::BiometricCancel wbf_cancel_port(const WinBioApi& api) {
    // The lambda holds `api` by reference, so the table must outlive the returned callable.
    return [&api](core::WbfSlot& slot) { return cancel_wbf_scan(api, slot); };
}

// ---------------------------------------------------------------------------------------------
// Units.

std::vector<records::ReaderDescription> describe_wbf_units(
    std::span<const platform::WinBioUnitSchema> units) {
    std::vector<records::ReaderDescription> readers;
    readers.reserve(units.size());
    for (const auto& unit : units) {
        readers.push_back(records::ReaderDescription{
            .id = unit.unit_id,
            .manufacturer = unit_text(unit.manufacturer),
            .model = unit_text(unit.model),
            .description = unit_text(unit.description),
            .adapter = std::string(records::kAdapterWbf),
            .private_pool = unit.pool_type == platform::kWinBioPoolPrivate,
        });
    }
    return readers;
}

std::expected<std::vector<records::ReaderDescription>, std::string> enumerate_wbf_units(
    const WinBioApi& api) {
    UnitArray array{api};
    std::size_t count = 0;
    const HResult listed =
        api.enum_biometric_units(platform::kWinBioTypeFingerprint, &array.records, &count);
    if (auto ok = wbf_error(listed); !ok) {
        return std::unexpected(ok.error());
    }
    // More than kWbfMaxUnits units, or a null array with a non-zero count, is refused; a zero
    // count returns an empty list without reading the array.
    if (count > kWbfMaxUnits || (count > 0 && array.records == nullptr)) {
        return fail(kWbfInvalidListSentence);
    }
    if (count == 0) {
        return std::vector<records::ReaderDescription>{};
    }
    return describe_wbf_units(std::span(array.records, count));
}

// ---------------------------------------------------------------------------------------------
// Fingers.

std::expected<records::EnrollmentResult, std::string> identify_wbf(
    const WinBioApi& api, const records::ReaderConfig& config,
    std::shared_ptr<core::WbfSlot> slot) {
    auto session = open_wbf_session(api, config, std::move(slot));
    if (!session) {
        return std::unexpected(session.error());
    }
    platform::WinBioUnitId unit = 0;
    WinBioIdentity identity;
    platform::WinBioSubFactor sub_factor = 0;
    std::uint32_t reject_detail = 0;
    const HResult identified =
        api.identify(session->handle(), &unit, &identity, &sub_factor, &reject_detail);
    // A finger the private pool does not know, reported as an unknown identity.
    if (identified == platform::kWinBioUnknownIdentity) {
        return fail(kWbfNotRecognizedSentence);
    }
    if (auto ok = wbf_error(identified); !ok) {
        return std::unexpected(ok.error());
    }
    // A match reported by a unit other than the configured one is refused.
    if (unit != config.unit_id) {
        return fail(kWbfOtherReaderSentence);
    }
    return wbf_enrollment_reference(identity, false);
}

std::expected<records::EnrollmentResult, std::string> enroll_wbf(
    const WinBioApi& api, const records::ReaderConfig& config, std::uint8_t finger,
    const core::Desktop& desktop, const core::WriteRecheck& recheck, const Clock& clock) {
    // Fingers are numbered 1 to 10; 0 and anything above 10 are refused.
    if (finger < 1 || finger > 10) {
        return fail(kWbfChooseFingerSentence);
    }
    auto session = open_wbf_session(api, config, desktop.wbf_session);
    if (!session) {
        return std::unexpected(session.error());
    }
    if (auto ok = wbf_error(api.enroll_begin(session->handle(), finger, config.unit_id)); !ok) {
        return std::unexpected(ok.error());
    }
    bool complete = false;
    // Up to kWbfMaxCaptures samples: kSOk ends the loop, other positive results ask again, and a
    // failure returns at once. In every early return, closing the session discards the begun
    // enrollment.
    for (int capture = 0; capture < kWbfMaxCaptures && !complete; ++capture) {
        std::uint32_t reject_detail = 0;
        const HResult captured = api.enroll_capture(session->handle(), &reject_detail);
        if (auto ok = wbf_error(captured); !ok) {
            return std::unexpected(ok.error());
        }
        // A positive result asks for another sample.
        complete = captured == platform::kSOk;
    }
    if (!complete) {
        return fail(kWbfClearerScanSentence);
    }
    // Rechecked after the captures and right before commit, so the check is as fresh as possible
    // when the template is written.
    if (auto ok = core::recheck_before_write(desktop, recheck, clock); !ok) {
        return std::unexpected(ok.error());
    }
    WinBioIdentity identity;
    platform::WinBioBool is_new = platform::kWinBioFalse;
    if (auto ok = wbf_error(api.enroll_commit(session->handle(), &identity, &is_new)); !ok) {
        return std::unexpected(ok.error());
    }
    // The enrollment is a duplicate when the framework reports that the template is not new.
    return wbf_enrollment_reference(identity, is_new == platform::kWinBioFalse);
}

WbfResult delete_wbf_enrollment(const WinBioApi& api, const records::ReaderConfig& config,
                                std::string_view reference, const core::Desktop& desktop,
                                const core::WriteRecheck& recheck, const Clock& clock) {
    // The reference is parsed before a session is opened, so a malformed reference never occupies
    // the slot.
    auto guid = parse_wbf_reference(reference);
    if (!guid) {
        return std::unexpected(guid.error());
    }
    auto session = open_wbf_session(api, config, desktop.wbf_session);
    if (!session) {
        return std::unexpected(session.error());
    }
    if (auto ok = core::recheck_before_write(desktop, recheck, clock); !ok) {
        return ok;
    }
    WinBioIdentity identity;
    identity.type = platform::kWinBioIdTypeGuid;
    identity.value.template_guid = *guid;
    // The template is named by its GUID with the any-subtype value rather than one finger.
    return wbf_error(api.delete_template(session->handle(), config.unit_id, &identity,
                                         platform::kWinBioSubtypeAny));
}

}  // namespace bv::readers
