/*
 * Carries out the owner's device commands: listing attached readers, detecting readers, enrolling
 * a finger on the selected reader and removing an enrollment, plus their argument preparation.
 * Each body checks the owner session and hands the device work to run_blocking as a job.
 * Afterwards it confirms the session again and, for every command except listing, confirms the
 * kept generation too. Enrollment and removal give their job a WriteRecheck built from the window,
 * the kept generation and the session. They also pass a template store, which is present only for
 * SecuGen profiles.
 */
#include "commands/reader_device_commands.hpp"

#include "commands/reader_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/task_runtime.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "readers/reader_detection.hpp"
#include "readers/reader_operations.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/secugen_enrollment.hpp"
#include "records/json_rules.hpp"
#include "records/reader_description.hpp"
#include "records/reader_profiles.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;
using records::ReaderProfile;
using Failure = std::unexpected<std::string>;

// The generation the frame kept. The table gives one to every command here but the listing, so
// its absence is a wiring fault: the command then refuses rather than run unguarded.
std::expected<std::uint64_t, std::string> kept(const Frame& frame) {
    // Without a kept generation the command stops with the generation-moved sentence, before the
    // owner check.
    if (!frame.workspace_generation)
        return Failure(std::string(core::kGenerationMovedSentence));
    return *frame.workspace_generation;
}

std::expected<void, std::string> session_unchanged(const Frame& frame,
                                                   const records::Session& session) {
    // Confirms only the session. The commands that need the generation check it separately with
    // require_workspace_generation.
    return core::confirm_session_unchanged(*frame.window, frame.services.desktop->http_client,
                                           session, core::kOrganizationWrite,
                                           *frame.services.clock);
}

// A member of the scanner record when it is a JSON string; anything else equals no text.
bool member_is(const json& record, std::string_view name, std::string_view text) {
    // Example: {"state": "paired"} matches ("state", "paired"), but the same value stored as a
    // number or array does not.
    if (!record.is_object())
        return false;
    const auto it = record.find(name);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The reader's template store for a SecuGen profile; none for the other kinds.
std::expected<std::optional<records::TemplateDatabase>, std::string> store_for(
    core::Desktop& desktop, const records::Session& session, const ReaderProfile& profile) {
    // Profiles of other kinds answer an empty optional rather than a failure, so their job
    // receives no store.
    if (!std::holds_alternative<records::SecugenSetup>(profile))
        return std::optional<records::TemplateDatabase>{};
    auto store =
        readers::load_template_database(desktop, session, records::profile_device_id(profile));
    if (!store)
        return Failure(std::move(store.error()));
    return std::optional<records::TemplateDatabase>(std::move(*store));
}

}  // namespace

// Example: "left_thumb-2" passes. Empty text, text longer than kEnrollmentReferenceMax, or any
// space, dot or non-ASCII byte fails; only ASCII letters, digits, underscore and hyphen are
// accepted.
bool valid_enrollment_reference(std::string_view reference) {
    if (reference.empty() || reference.size() > kEnrollmentReferenceMax)
        return false;
    return std::all_of(reference.begin(), reference.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Needs no kept generation. Only the session is confirmed after the blocking listing, so a session
// change while drivers were queried refuses the answer.
CommandResult list_readers(Frame& frame) {
    auto checked = owner_session(frame);
    if (!checked)
        return Failure(std::move(checked.error()));

    auto listed = core::run_blocking(
        [drivers = frame.services.reader_drivers] {
            return readers::list_readers_blocking(drivers);
        },
        kDiscoveryInterruptedSentence);
    if (!listed)
        return Failure(std::move(listed.error()));

    if (auto same = session_unchanged(frame, checked->session); !same)
        return Failure(std::move(same.error()));
    return records::write_reader_descriptions_text(*listed);
}

// The generation is checked before and after detection, and the job is given a cancellation built
// from the desktop and the kept generation.
CommandResult detect_readers(Frame& frame) {
    auto generation = kept(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    const core::Desktop& desktop = *frame.services.desktop;

    auto checked = owner_session(frame);
    if (!checked)
        return Failure(std::move(checked.error()));
    if (auto unmoved = core::require_workspace_generation(desktop, *generation); !unmoved)
        return Failure(std::move(unmoved.error()));

    auto report = core::run_blocking(
        [inventory = frame.services.detection_inventory,
         winbio = frame.services.reader_drivers.winbio,
         cancel = readers::detection_cancel(desktop, *generation)] {
            // The ports are assembled inside the job from the captured inventory and driver
            // pointers.
            const readers::DetectionPorts ports{*inventory, *winbio,
                                                readers::secugen_listing_port()};
            return readers::detect_readers(ports, cancel);
        },
        kDetectionInterruptedSentence);
    if (!report)
        return Failure(std::move(report.error()));

    if (auto same = session_unchanged(frame, checked->session); !same)
        return Failure(std::move(same.error()));
    if (auto unmoved = core::require_workspace_generation(desktop, *generation); !unmoved)
        return Failure(std::move(unmoved.error()));
    return readers::serialize_detection_report(*report);
}

CommandResult enroll(Frame& frame, std::uint8_t finger) {
    auto generation = kept(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;

    auto checked = owner_session(frame);
    if (!checked)
        return Failure(std::move(checked.error()));
    const records::Session& session = checked->session;
    // Enrollment always targets the selected reader; the page chooses only the finger.
    auto profile = readers::resolve_selected_reader(desktop, session);
    if (!profile)
        return Failure(std::move(profile.error()));
    const Uuid device_id = records::profile_device_id(*profile);
    auto record = core::fetch_scanner_record(desktop.http_client, session, checked->cookie,
                                             device_id, records::profile_branch_id(*profile));
    if (!record)
        return Failure(std::move(record.error()));
    // An unpaired scanner refuses before the template store is loaded or the job starts.
    if (!member_is(*record, "state", "paired"))
        return Failure(std::string(kPairBeforeEnrollingSentence));
    auto store = store_for(desktop, session, *profile);
    if (!store)
        return Failure(std::move(store.error()));

    // The finger is the job's to judge, after every check above.
    auto enrolled = core::run_blocking(
        [profile = std::move(*profile), finger, shared = frame.services.desktop,
         store = std::move(*store),
         recheck = core::WriteRecheck{frame.window, *generation, session},
         drivers = frame.services.reader_drivers]() mutable {
            // The job is mutable, which lets it move its captured profile, store and recheck into
            // enroll_blocking.
            return readers::enroll_blocking(std::move(profile), finger, shared, std::move(store),
                                            std::move(recheck), drivers);
        },
        kEnrollmentInterruptedSentence);
    if (!enrolled)
        return Failure(std::move(enrolled.error()));

    // The enrollment is stored by now; a failure below is still the page's answer.
    if (auto unmoved = core::require_workspace_generation(desktop, *generation); !unmoved)
        return Failure(std::move(unmoved.error()));
    // Here the generation is checked before the session, the reverse of the order at the start.
    if (auto same = session_unchanged(frame, session); !same)
        return Failure(std::move(same.error()));
    return records::write_enrollment_result_text(*enrolled);
}

CommandResult remove_enrollment(Frame& frame, const Uuid& device_id, const std::string& reference) {
    auto generation = kept(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;

    auto checked = owner_session(frame);
    if (!checked)
        return Failure(std::move(checked.error()));
    const records::Session& session = checked->session;
    // The reference is judged before the reader list is loaded, so malformed text never reaches a
    // store or device.
    if (!valid_enrollment_reference(reference))
        return Failure(std::string(kInvalidReferenceSentence));

    auto profiles = readers::load_reader_profiles(desktop, session);
    if (!profiles)
        return Failure(std::move(profiles.error()));
    const auto found = std::find_if(
        profiles->readers.begin(), profiles->readers.end(),
        [&](const ReaderProfile& p) { return records::profile_device_id(p) == device_id; });
    if (found == profiles->readers.end())
        return Failure(std::string(readers::kReaderNotConfiguredSentence));
    // The profile is copied out of the list because it is moved into the job below.
    ReaderProfile profile = *found;
    const Uuid branch_id = records::profile_branch_id(profile);
    if (auto branch = core::require_branch_access(session, branch_id); !branch)
        return Failure(std::move(branch.error()));

    // Not the scanner-record fetch of enrollment: a revoked reader still has its enrollments
    // removed, so only the device, the branch and the hardware mode are required.
    core::WorkspaceRequest request;
    request.client = desktop.http_client;
    request.method = "GET";
    request.path = core::scanner_record_path(device_id);
    request.cookie = checked->cookie;
    auto record = core::send_workspace_request(std::move(request));
    if (!record)
        return Failure(std::move(record.error()));
    // The record must name this device, carry the saved profile's branch and be in hardware mode.
    // Any mismatch, or a member that is not text, refuses with the same sentence.
    if (!member_is(*record, "id", device_id.to_string()) ||
        !member_is(*record, "branchId", branch_id.to_string()) ||
        !member_is(*record, "mode", "hardware"))
        return Failure(std::string(kNotHardwareEnrollmentSentence));

    auto store = store_for(desktop, session, profile);
    if (!store)
        return Failure(std::move(store.error()));

    auto removed = core::run_blocking(
        [profile = std::move(profile), device_id, reference, shared = frame.services.desktop,
         store = std::move(*store),
         recheck = core::WriteRecheck{frame.window, *generation, session},
         drivers = frame.services.reader_drivers]() mutable {
            return readers::remove_enrollment_blocking(
                std::move(profile), device_id, std::move(reference), shared, std::move(store),
                std::move(recheck), drivers);
        },
        kRemovalInterruptedSentence);
    if (!removed)
        return Failure(std::move(removed.error()));

    // The removal is done by now; a failure below is still the page's answer.
    if (auto unmoved = core::require_workspace_generation(desktop, *generation); !unmoved)
        return Failure(std::move(unmoved.error()));
    if (auto same = session_unchanged(frame, session); !same)
        return Failure(std::move(same.error()));
    // Success answers JSON null, without echoing the reference.
    return json_null();
}

std::expected<Runner, std::string> prepare_readers(const Arguments&) {
    // Listing and detection take no arguments, so their preparation never refuses.
    return Runner(&list_readers);
}

std::expected<Runner, std::string> prepare_detect_readers(const Arguments&) {
    return Runner(&detect_readers);
}

std::expected<Runner, std::string> prepare_enroll(const Arguments& args) {
    // The finger is parsed only as an unsigned byte here; the enrollment job judges its value.
    auto finger = args.required("finger", &records::read_u8_value);
    if (!finger)
        return Failure(std::move(finger.error()));
    return Runner([finger = *finger](Frame& frame) { return enroll(frame, finger); });
}

std::expected<Runner, std::string> prepare_remove_enrollment(const Arguments& args) {
    auto device_id = args.required("deviceId", &records::read_uuid_value);
    if (!device_id)
        return Failure(std::move(device_id.error()));
    auto reference = args.required("reference", &records::read_text_value);
    if (!reference)
        return Failure(std::move(reference.error()));
    return Runner([device_id = *device_id, reference = std::move(*reference)](Frame& frame) {
        return remove_enrollment(frame, device_id, reference);
    });
}

}  // namespace bv::commands
