/*
 * Implements terminal pairing and the person-reference lookup, each as a runner built from parsed
 * arguments. Pairing checks the kept generation, the session with organization write, the owner
 * role, the setup, the branch and the workspace scanner record before the terminal is contacted.
 * Only then does it pair the scanner, confirm the caller and generation, create the sync record if
 * missing and save the profile. The reference lookup needs no generation: it matches a saved
 * terminal profile, confirms the workspace scanner, computes the reference and confirms the
 * session before answering. Helpers build the sync key and the first sync record.
 */
#include "commands/terminal_commands.hpp"

#include "commands/reader_commands.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/storage.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/terminal_sync.hpp"
#include "records/json_rules.hpp"
#include "records/reader_profiles.hpp"
#include "records/reader_setup.hpp"
#include "util/rfc3339.hpp"

namespace bv::commands {
namespace {

using records::Session;
using records::TerminalSetup;
using Failure = std::unexpected<std::string>;

// The generation the frame kept; the table gives pairing one, so its absence is a wiring fault
// and nothing runs.
std::expected<std::uint64_t, std::string> kept_generation(const Frame& frame) {
    if (!frame.workspace_generation)
        return Failure(std::string(core::kGenerationMovedSentence));
    return *frame.workspace_generation;
}

// A member that is missing or not a string never equals a text.
bool member_equals(const nlohmann::json& record, std::string_view key, std::string_view text) {
    // A record that is not an object, such as null or an array, compares false before find is
    // tried.
    if (!record.is_object())
        return false;
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Creates the terminal's sync record when it has none; an existing one stays exactly as it is.
std::expected<void, std::string> ensure_terminal_sync(core::Desktop& desktop,
                                                      const Session& session, const Uuid& device_id,
                                                      const Clock& clock) {
    // The lock is held across both the load and the save, so the check for an existing record and
    // its creation run under one hold.
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return Failure(std::move(held.error()));
    const std::string key = terminal_sync_key(session.organization.id, device_id);
    auto loaded = core::load_protected_record(
        *held, *desktop.credentials, key,
        [](std::string_view text) { return records::read_terminal_sync_text(text); });
    if (!loaded)
        return Failure(std::move(loaded.error()));
    // An existing record, whatever its contents, ends the call with success and no write. A failed
    // load, by contrast, fails pairing after the scanner is already paired.
    if (*loaded)
        return {};
    return core::save_protected_record(
        *held, *desktop.credentials, key, first_terminal_sync(clock.unix_millis()),
        [](const records::TerminalSync& sync) -> std::expected<std::string, std::string> {
            return records::write_terminal_sync_text(sync);
        });
}

// ---------------------------------------------------------------------------------------------
// Pairing.

struct PairRequest {
    TerminalSetup setup;
    std::string pairing_code;
};

CommandResult pair_terminal(Frame& frame, const PairRequest& request) {
    auto generation = kept_generation(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;
    // A copy, because the serial reported by the terminal is written into it; the request stays as
    // parsed.
    TerminalSetup setup = request.setup;

    auto checked = core::check_workspace_session(*frame.window, desktop.http_client,
                                                 core::kOrganizationWrite, clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;
    if (auto owner = core::require_reader_owner(session, core::now_instant(clock)); !owner)
        return Failure(std::move(owner.error()));
    if (auto valid = readers::validate_terminal_setup(setup); !valid)
        return Failure(std::move(valid.error()));
    if (auto branch = core::require_branch_access(session, setup.branch_id); !branch)
        return Failure(std::move(branch.error()));
    auto scanner = core::fetch_scanner_record(desktop.http_client, session, checked->cookie,
                                              setup.device_id, setup.branch_id);
    if (!scanner)
        return Failure(std::move(scanner.error()));
    // A scanner record whose kind is anything other than the three biometric values ends pairing
    // before the terminal is contacted.
    if (!is_biometric_scanner_kind(*scanner))
        return Failure(std::string(kBiometricTerminalSentence));

    // The kept generation goes into the guard, so the terminal wait is tied to the same generation
    // that the later confirmation checks.
    auto identity = await_terminal_operation(desktop, *generation, clock,
                                             [&](const readers::TerminalGuard& guard) {
                                                 return readers::fetch_terminal_capabilities(
                                                     guard, setup, frame.services.terminal_options);
                                             });
    if (!identity)
        return Failure(std::move(identity.error()));
    // From here on the setup names the terminal that answered.
    setup.expected_serial = identity->serial_number;

    // Pairing with the workspace happens only after the terminal has answered. The pairing code is
    // passed through unchanged.
    if (auto paired = core::pair_scanner(desktop.http_client, *desktop.credentials, *scanner,
                                         session, setup.device_id, request.pairing_code);
        !paired)
        return Failure(std::move(paired.error()));
    // Checked after pairing, so a session or generation change found here fails the command while
    // the workspace pairing already made stays in place.
    if (auto same = core::confirm_caller_unchanged(*frame.window, desktop, session,
                                                   core::kOrganizationWrite, *generation, clock);
        !same)
        return Failure(std::move(same.error()));

    // The sync record is ensured before the profile is saved, so a failure here leaves no new
    // profile.
    if (auto sync = ensure_terminal_sync(desktop, session, setup.device_id, clock); !sync)
        return Failure(std::move(sync.error()));

    // The profile is built from the setup that now holds the reported serial. The setup is moved
    // because it is not used again.
    if (auto saved = register_paired_reader(desktop, session, *scanner,
                                            records::ReaderProfile(std::move(setup)));
        !saved)
        return Failure(std::move(saved.error()));
    return json_null();
}

// ---------------------------------------------------------------------------------------------
// Person reference.

struct ReferenceRequest {
    Uuid device_id;
    std::string person_id;
};

// No generation is read. The session is checked again only at the end, after the scanner fetch and
// the reference computation.
CommandResult terminal_reference(Frame& frame, const ReferenceRequest& request) {
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;

    auto checked = core::check_workspace_session(*frame.window, desktop.http_client,
                                                 core::kOrganizationWrite, clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;
    if (auto owner = core::require_reader_owner(session, core::now_instant(clock)); !owner)
        return Failure(std::move(owner.error()));

    auto profiles = readers::load_reader_profiles(desktop, session);
    if (!profiles)
        return Failure(std::move(profiles.error()));
    // The first saved profile with the id decides, whatever its kind.
    const auto found =
        std::find_if(profiles->readers.begin(), profiles->readers.end(),
                     [&](const records::ReaderProfile& profile) {
                         return records::profile_device_id(profile) == request.device_id;
                     });
    if (found == profiles->readers.end() || !std::holds_alternative<TerminalSetup>(*found))
        return Failure(std::string(kConfigureTerminalFirstSentence));

    // The workspace must still know this scanner in the saved terminal's branch.
    if (auto scanner =
            core::fetch_scanner_record(desktop.http_client, session, checked->cookie,
                                       request.device_id, records::profile_branch_id(*found));
        !scanner)
        return Failure(std::move(scanner.error()));
    // The reference is computed from the request's device and person id alone; the saved profile
    // only gates the call.
    auto reference = readers::terminal_person_reference(request.device_id, request.person_id);
    if (!reference)
        return Failure(std::move(reference.error()));
    // A session that changed during the lookup discards the computed reference. Nothing was
    // written, so nothing needs undoing.
    if (auto same = core::confirm_session_unchanged(*frame.window, desktop.http_client, session,
                                                    core::kOrganizationWrite, clock);
        !same)
        return Failure(std::move(same.error()));

    nlohmann::json result = nlohmann::json::object();
    result["reference"] = std::move(*reference);
    return records::write_json_value(result);
}

}  // namespace

std::string terminal_sync_key(const Uuid& organization_id, const Uuid& device_id) {
    return "terminal-sync:" + organization_id.to_string() + ":" + device_id.to_string();
}

// Each comparison goes through member_equals, so a record that is not an object, or that lacks a
// string kind, counts as not biometric.
bool is_biometric_scanner_kind(const nlohmann::json& scanner_record) {
    return member_equals(scanner_record, "kind", "fingerprint") ||
           member_equals(scanner_record, "kind", "face") ||
           member_equals(scanner_record, "kind", "multi");
}

records::TerminalSync first_terminal_sync(std::int64_t unix_millis) {
    // The time is formatted once, so since and lastEnd hold the identical string.
    const std::string now = format_rfc3339_millis(unix_millis);
    return records::TerminalSync{now, now, std::nullopt};
}

// config is read before pairingCode. The first failing argument's error is returned and no runner
// is built.
std::expected<Runner, std::string> prepare_pair_terminal(const Arguments& args) {
    auto config = args.required("config", &records::read_terminal_setup_value);
    if (!config)
        return Failure(std::move(config.error()));
    auto code = args.required("pairingCode", &records::read_text_value);
    if (!code)
        return Failure(std::move(code.error()));
    // The lambda holds the parsed request in its own capture, so the request stays valid until the
    // runner runs.
    return Runner([request = PairRequest{std::move(*config), std::move(*code)}](Frame& frame) {
        return pair_terminal(frame, request);
    });
}

std::expected<Runner, std::string> prepare_terminal_reference(const Arguments& args) {
    auto device_id = args.required("deviceId", &records::read_uuid_value);
    if (!device_id)
        return Failure(std::move(device_id.error()));
    auto person_id = args.required("personId", &records::read_text_value);
    if (!person_id)
        return Failure(std::move(person_id.error()));
    // The device id is copied and the person id moved into the lambda's own request.
    return Runner([request = ReferenceRequest{*device_id, std::move(*person_id)}](Frame& frame) {
        return terminal_reference(frame, request);
    });
}

}  // namespace bv::commands
