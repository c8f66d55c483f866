/*
 * Carries out the owner's reader-configuring commands: pairing a biometric-framework or SecuGen
 * reader, selecting a saved reader, and removing one, plus the prepare functions that parse the
 * page's arguments into Runners holding copies of them. Both pairing commands build a Pairing and
 * share run_pairing; selection and removal share find_saved_reader. Every command body reads the
 * frame's kept generation first, then checks the owner session. Reading steps come before any
 * change, and the saved reader list is written last, only after still_same_owner has confirmed the
 * caller and the generation. Every refusal returns its sentence at once, and success answers JSON
 * null.
 */
#include "commands/reader_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/task_runtime.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/secugen.hpp"
#include "readers/wbf.hpp"
#include "records/json_rules.hpp"
#include "records/reader_profiles.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;
using records::ReaderProfile;
using records::ReaderProfiles;
using records::Session;
using Failure = std::unexpected<std::string>;
using Step = std::expected<void, std::string>;

// The generation the frame kept for this reader command. The table gives all four one, so its
// absence is a wiring fault; nothing is written then.
std::expected<std::uint64_t, std::string> kept_generation(const Frame& frame) {
    // A frame without a kept generation answers the generation-moved sentence, so the command
    // stops before any session or network step.
    if (!frame.workspace_generation)
        return Failure(std::string(core::kGenerationMovedSentence));
    return *frame.workspace_generation;
}

// A member of the scanner record when it is a JSON string; a missing member or one of another
// type is none, and so equals no text.
const std::string* string_member(const json& record, std::string_view name) {
    // A record that is not an object, such as null or an array, answers none.
    if (!record.is_object())
        return nullptr;
    const auto it = record.find(name);
    if (it == record.end() || !it->is_string())
        return nullptr;
    // The pointer refers into `record`, so it stays valid only while that JSON value lives
    // unchanged.
    return &it->get_ref<const std::string&>();
}

// Example: {"kind": "multi"} matches ("kind", "multi"), while {"kind": 3} or a record without
// "kind" matches nothing, not even empty text.
bool member_is(const json& record, std::string_view name, std::string_view text) {
    const std::string* value = string_member(record, name);
    return value != nullptr && *value == text;
}

// The re-checks right before the saved list is written: the same caller in the same workspace.
Step still_same_owner(const Frame& frame, const Session& session, std::uint64_t generation) {
    // The session and the generation kept at the command's start are both handed on, so this one
    // call covers caller and workspace right before each save.
    return core::confirm_caller_unchanged(*frame.window, *frame.services.desktop, session,
                                          core::kOrganizationWrite, generation,
                                          *frame.services.clock);
}

// ---------------------------------------------------------------------------------------------
// Pairing.

// What tells the two pairing commands apart.
struct Pairing {
    // The setup as the page sent it.
    ReaderProfile profile;
    // Validates the profile against the alternative it holds; each caller reads its own variant
    // alternative with std::get.
    std::function<Step(const ReaderProfile&)> check_setup;
    // The refusal answered when the workspace's scanner record has a kind other than "fingerprint"
    // or "multi".
    std::string_view kind_sentence;
    // The device step before the workspace pairing; it may refine the profile. Empty for none.
    std::function<Step(ReaderProfile&)> verify_device;
};

// The steps that only read run first: generation, owner, setup, branch, scanner record, kind and
// the device step. Next comes pair_scanner, the one step that changes the workspace. The saved
// list is written last, after the re-check, so a refusal before pair_scanner changes nothing at
// all.
CommandResult run_pairing(Frame& frame, Pairing pairing, std::string_view pairing_code) {
    auto generation = kept_generation(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;

    // owner_session answers both the session and the cookie that the scanner request below needs.
    auto checked = owner_session(frame);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;
    // The setup is judged only once the caller is known to be the owner.
    if (auto valid = pairing.check_setup(pairing.profile); !valid)
        return Failure(std::move(valid.error()));
    const Uuid device_id = records::profile_device_id(pairing.profile);
    const Uuid branch_id = records::profile_branch_id(pairing.profile);
    // The caller must reach the setup's branch before the workspace is asked about the device.
    if (auto branch = core::require_branch_access(session, branch_id); !branch)
        return Failure(std::move(branch.error()));

    auto record = core::fetch_scanner_record(desktop.http_client, session, checked->cookie,
                                             device_id, branch_id);
    if (!record)
        return Failure(std::move(record.error()));
    // Either accepted kind passes. A missing kind, or one that is not text, refuses with this
    // pairing's kind sentence.
    if (!member_is(*record, "kind", "fingerprint") && !member_is(*record, "kind", "multi"))
        return Failure(std::string(pairing.kind_sentence));

    // Only the SecuGen pairing has a device step. It may rewrite the expected serial inside
    // `pairing.profile`, so the refined profile is the one later saved.
    if (pairing.verify_device) {
        if (auto verified = pairing.verify_device(pairing.profile); !verified)
            return Failure(std::move(verified.error()));
    }

    // From here on the workspace may hold this computer's key, and the key stays stored whatever
    // follows; only the saved list waits for the re-checks.
    if (auto paired = core::pair_scanner(desktop.http_client, *desktop.credentials, *record,
                                         session, device_id, pairing_code);
        !paired)
        return Failure(std::move(paired.error()));
    // Sits after the workspace pairing and before the save, so a session or workspace change
    // during pairing leaves the saved list untouched.
    if (auto same = still_same_owner(frame, session, *generation); !same)
        return Failure(std::move(same.error()));

    // The profile is moved into the save; `pairing` is not read afterwards.
    if (auto saved = register_paired_reader(desktop, session, *record, std::move(pairing.profile));
        !saved)
        return Failure(std::move(saved.error()));
    return json_null();
}

// ---------------------------------------------------------------------------------------------
// Selection and removal.

// The owner's session and the saved list, with the saved profile of `device_id` found in it.
struct SavedReader {
    // The result of owner_session, kept for its session and its cookie.
    core::SessionCheck checked;
    // The whole loaded list, so that callers can edit it in memory and save it back.
    ReaderProfiles profiles;
    // Read from the found profile before the list is moved into the result.
    Uuid branch_id;
};

// Finds the first saved profile whose device id matches. No match refuses with the not-configured
// sentence before any scanner request or branch check.
std::expected<SavedReader, std::string> find_saved_reader(const Frame& frame,
                                                          const Uuid& device_id) {
    auto checked = owner_session(frame);
    if (!checked)
        return Failure(std::move(checked.error()));
    auto profiles = readers::load_reader_profiles(*frame.services.desktop, checked->session);
    if (!profiles)
        return Failure(std::move(profiles.error()));
    const auto found = std::find_if(
        profiles->readers.begin(), profiles->readers.end(),
        [&](const ReaderProfile& p) { return records::profile_device_id(p) == device_id; });
    if (found == profiles->readers.end())
        return Failure(std::string(readers::kReaderNotConfiguredSentence));
    const Uuid branch_id = records::profile_branch_id(*found);
    return SavedReader{std::move(*checked), std::move(*profiles), branch_id};
}

}  // namespace

// Works in two stages: the workspace session for "organization:write", then the owner role judged
// at the clock's current instant. A failing first stage is returned as it came, and an owner
// refusal is rewrapped as this function's failure.
std::expected<core::SessionCheck, std::string> owner_session(const Frame& frame) {
    const Clock& clock = *frame.services.clock;
    auto checked = core::check_workspace_session(*frame.window, frame.services.desktop->http_client,
                                                 core::kOrganizationWrite, clock);
    if (!checked)
        return checked;
    if (auto owner = core::require_reader_owner(checked->session, core::now_instant(clock)); !owner)
        return Failure(std::move(owner.error()));
    return checked;
}

// Loads the list itself, so the registration applies to the list as it is stored at this moment.
std::expected<void, std::string> register_paired_reader(core::Desktop& desktop,
                                                        const records::Session& session,
                                                        const nlohmann::json& scanner_record,
                                                        records::ReaderProfile profile) {
    auto profiles = readers::load_reader_profiles(desktop, session);
    if (!profiles)
        return Failure(std::move(profiles.error()));
    // The label must be JSON text; a numeric or missing label refuses before the list is edited.
    const std::string* label = string_member(scanner_record, "label");
    if (label == nullptr)
        return Failure(std::string(kReaderNameUnavailableSentence));
    // Registration edits only the in-memory list; save_reader_profiles below is the single write,
    // so an earlier refusal stores nothing.
    if (auto registered = readers::register_reader_profile(*profiles, std::move(profile), *label);
        !registered)
        return Failure(std::move(registered.error()));
    return readers::save_reader_profiles(desktop, session, *profiles);
}

CommandResult pair_reader(Frame& frame, const records::ReaderConfig& config,
                          std::string_view pairing_code) {
    // This pairing has no device step, which the empty function marks.
    Pairing pairing{
        ReaderProfile(config),
        [](const ReaderProfile& p) {
            // std::get always finds its alternative, because this profile was built from a
            // ReaderConfig just above.
            return readers::validate_reader_config(std::get<records::ReaderConfig>(p));
        },
        kWbfKindSentence,
        {},
    };
    return run_pairing(frame, std::move(pairing), pairing_code);
}

CommandResult pair_secugen(Frame& frame, const records::SecugenSetup& setup,
                           std::string_view pairing_code, const SecugenSerialReader& read_serial) {
    Pairing pairing{
        ReaderProfile(setup),
        [](const ReaderProfile& p) {
            // std::get finds its alternative for the same reason: the profile was built from a
            // SecugenSetup.
            return readers::validate_secugen_setup(std::get<records::SecugenSetup>(p));
        },
        kSecugenKindSentence,
        [&read_serial](ReaderProfile& p) -> Step {
            // The profile handed in was built from `setup`, so this alternative is always present.
            auto& received = std::get<records::SecugenSetup>(p);
            // The job gets its own copy of the setup as received; a differing expected serial
            // ends it there, before any key or request.
            auto serial =
                core::run_blocking([&read_serial, copy = received] { return read_serial(copy); },
                                   kSecugenVerifyInterruptedSentence);
            // Either the job's own failure or the interruption sentence given to run_blocking ends
            // the pairing here.
            if (!serial)
                return Failure(std::move(serial.error()));
            // The serial the attached device reports replaces the one the page sent, so the saved
            // profile names that reader.
            received.expected_serial = std::move(*serial);
            return {};
        },
    };
    return run_pairing(frame, std::move(pairing), pairing_code);
}

// Checks the saved profile, then the scanner state, then the local key, before marking the profile
// selected in memory. It re-checks and saves only after all of those pass.
CommandResult select_reader(Frame& frame, const Uuid& device_id) {
    auto generation = kept_generation(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;

    auto saved = find_saved_reader(frame, device_id);
    if (!saved)
        return Failure(std::move(saved.error()));
    const Session& session = saved->checked.session;
    auto record = core::fetch_scanner_record(desktop.http_client, session, saved->checked.cookie,
                                             device_id, saved->branch_id);
    if (!record)
        return Failure(std::move(record.error()));
    // Only the text "paired" passes; any other state, or a missing state member, refuses.
    if (!member_is(*record, "state", "paired"))
        return Failure(std::string(kPairBeforeSelectingSentence));
    // Only proves the key is here and sound; selecting never makes one.
    if (auto key =
            core::load_reader_key(*desktop.credentials, session.organization.id, device_id, false);
        !key)
        return Failure(std::move(key.error()));
    // Changes only the in-memory list, so a failed re-check below leaves the stored selection as
    // it was.
    if (auto selected = readers::select_reader_profile(saved->profiles, device_id); !selected)
        return Failure(std::move(selected.error()));

    if (auto same = still_same_owner(frame, session, *generation); !same)
        return Failure(std::move(same.error()));
    if (auto written = readers::save_reader_profiles(desktop, session, saved->profiles); !written)
        return Failure(std::move(written.error()));
    return json_null();
}

// Unlike selection, removal never asks the workspace about the scanner; the caller need only still
// reach the saved profile's branch.
CommandResult remove_reader(Frame& frame, const Uuid& device_id) {
    auto generation = kept_generation(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;

    auto saved = find_saved_reader(frame, device_id);
    if (!saved)
        return Failure(std::move(saved.error()));
    const Session& session = saved->checked.session;
    if (auto branch = core::require_branch_access(session, saved->branch_id); !branch)
        return Failure(std::move(branch.error()));
    // Only the loaded list loses the profile; no key or other store is touched in this function.
    if (auto removed = readers::remove_reader_profile(saved->profiles, device_id); !removed)
        return Failure(std::move(removed.error()));

    if (auto same = still_same_owner(frame, session, *generation); !same)
        return Failure(std::move(same.error()));
    if (auto written = readers::save_reader_profiles(desktop, session, saved->profiles); !written)
        return Failure(std::move(written.error()));
    return json_null();
}

// Argument errors surface here, before any frame is used. The Runner owns copies of the parsed
// config and code.
std::expected<Runner, std::string> prepare_pair_reader(const Arguments& args) {
    auto config = args.required("config", &records::read_reader_config_value);
    if (!config)
        return Failure(std::move(config.error()));
    auto code = args.required("pairingCode", &records::read_text_value);
    if (!code)
        return Failure(std::move(code.error()));
    return Runner([config = std::move(*config), code = std::move(*code)](Frame& frame) {
        return pair_reader(frame, config, code);
    });
}

std::expected<Runner, std::string> prepare_pair_secugen(const Arguments& args) {
    auto setup = args.required("config", &records::read_secugen_setup_value);
    if (!setup)
        return Failure(std::move(setup.error()));
    auto code = args.required("pairingCode", &records::read_text_value);
    if (!code)
        return Failure(std::move(code.error()));
    return Runner([setup = std::move(*setup), code = std::move(*code)](Frame& frame) {
        // The device step calls readers::read_secugen_serial through this parameter.
        return pair_secugen(frame, setup, code, &readers::read_secugen_serial);
    });
}

std::expected<Runner, std::string> prepare_select_reader(const Arguments& args) {
    // The id is parsed as a UUID here, so malformed text never reaches select_reader.
    auto device_id = args.required("deviceId", &records::read_uuid_value);
    if (!device_id)
        return Failure(std::move(device_id.error()));
    return Runner(
        [device_id = *device_id](Frame& frame) { return select_reader(frame, device_id); });
}

std::expected<Runner, std::string> prepare_remove_reader(const Arguments& args) {
    // The id is parsed as a UUID here, so malformed text never reaches remove_reader.
    auto device_id = args.required("deviceId", &records::read_uuid_value);
    if (!device_id)
        return Failure(std::move(device_id.error()));
    return Runner(
        [device_id = *device_id](Frame& frame) { return remove_reader(frame, device_id); });
}

}  // namespace bv::commands
