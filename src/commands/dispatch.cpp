/*
 * Holds the command table and the path a page call takes to its answer. answer_page_call admits
 * the call by name, window and sender. dispatch_desktop_command then finds the definition by
 * binary search and starts a task on the runtime. The task runs run_command and hands its result
 * to the reply, or the interrupted sentence if it threw. run_command reads the arguments through
 * the definition's prepare, claims the reader slot and captures the workspace generation when the
 * definition asks, then runs the body. The table must stay sorted by name, which is checked at
 * compile time.
 */
#include "commands/dispatch.hpp"

#include <algorithm>
#include <utility>

#include "commands/attendance_commands.hpp"
#include "commands/cache_commands.hpp"
#include "commands/handoff_commands.hpp"
#include "commands/identify_command.hpp"
#include "commands/reader_commands.hpp"
#include "commands/reader_device_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/status_commands.hpp"
#include "commands/terminal_commands.hpp"
#include "commands/terminal_poll_command.hpp"
#include "commands/workspace_commands.hpp"
#include "context/admission.hpp"

namespace bv::commands {
namespace {

// A command without page arguments.
template <CommandResult (*Body)(Frame&)>
std::expected<Runner, std::string> without_arguments(const Arguments&) {
    // Body is a plain function pointer taking a Frame, so it converts straight to a Runner and the
    // page arguments are ignored.
    return Runner(Body);
}

// Entries must stay in strictly ascending byte order of name because find_command binary-searches
// them. The fourth field is true only on desktop_cancel and desktop_forget_session and defaults to
// false elsewhere.
constexpr CommandDefinition kCommands[] = {
    {"desktop_archive_attendance", ReaderSlot::claim_and_generation, &prepare_archive_attendance},
    {"desktop_begin_navigation", ReaderSlot::none, &without_arguments<&begin_navigation>},
    {"desktop_cache_get", ReaderSlot::none, &prepare_cache_get},
    {"desktop_cache_put", ReaderSlot::none, &prepare_cache_put},
    {"desktop_cancel", ReaderSlot::none, &without_arguments<&cancel>, true},
    {"desktop_detect_readers", ReaderSlot::claim_and_generation, &prepare_detect_readers},
    {"desktop_enroll", ReaderSlot::claim_and_generation, &prepare_enroll},
    {"desktop_forget_session", ReaderSlot::none, &without_arguments<&forget_session>, true},
    {"desktop_identify", ReaderSlot::claim_and_generation, &prepare_identify},
    {"desktop_open_external", ReaderSlot::none, &prepare_open_external},
    {"desktop_open_workspace", ReaderSlot::none, &without_arguments<&open_workspace>},
    {"desktop_pair_reader", ReaderSlot::claim_and_generation, &prepare_pair_reader},
    {"desktop_pair_secugen", ReaderSlot::claim_and_generation, &prepare_pair_secugen},
    {"desktop_pair_terminal", ReaderSlot::claim_and_generation, &prepare_pair_terminal},
    {"desktop_pending_attendance", ReaderSlot::none, &prepare_pending_attendance},
    {"desktop_poll_terminal", ReaderSlot::claim_and_generation, &prepare_poll_terminal},
    // Listing keeps no generation: it writes nothing.
    {"desktop_readers", ReaderSlot::claim, &prepare_readers},
    {"desktop_remove_enrollment", ReaderSlot::claim_and_generation, &prepare_remove_enrollment},
    {"desktop_remove_reader", ReaderSlot::claim_and_generation, &prepare_remove_reader},
    {"desktop_retry_attendance", ReaderSlot::claim_and_generation, &prepare_retry_attendance},
    {"desktop_select_reader", ReaderSlot::claim_and_generation, &prepare_select_reader},
    {"desktop_status", ReaderSlot::none, &without_arguments<&status>},
    {"desktop_terminal_reference", ReaderSlot::none, &prepare_terminal_reference},
    {"desktop_workspace_ready", ReaderSlot::none, &without_arguments<&workspace_ready>},
};

constexpr bool sorted_by_name() {
    for (std::size_t i = 1; i < std::size(kCommands); ++i) {
        // Equal neighbours fail as well, so a duplicate name stops the build.
        if (!(kCommands[i - 1].name < kCommands[i].name)) {
            return false;
        }
    }
    return true;
}
// Adding or removing a command means changing this count and keeping the order.
static_assert(std::size(kCommands) == 24 && sorted_by_name());

const CommandDefinition* find_command(std::string_view name) {
    // lower_bound gives the first entry not less than name. For example, "desktop_cache" lands on
    // "desktop_cache_get", and the equality test below then rejects it.
    const auto it = std::lower_bound(
        std::begin(kCommands), std::end(kCommands), name,
        [](const CommandDefinition& command, std::string_view key) { return command.name < key; });
    if (it == std::end(kCommands) || it->name != name) {
        return nullptr;
    }
    return &*it;
}

std::string not_found(std::string_view name) {
    std::string text = "Command ";
    text += name;
    text += " not found";
    return text;
}

}  // namespace

std::span<const CommandDefinition> command_table() {
    return kCommands;
}

CommandResult run_command(const CommandServices& services, const CommandDefinition& command,
                          const CommandCall& call) {
    // Arguments are read before any claim, so an argument error never holds the reader slot.
    const Arguments args(command.name, call.args_json);
    auto body = command.prepare(args);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }

    // The claim lives until the body has returned, so the slot is free before the page hears.
    std::optional<core::ReaderOperation> claim;
    // The generation starts empty, and only claim_and_generation commands fill it.
    Frame frame{services, call.window, std::nullopt};
    if (command.slot != ReaderSlot::none) {
        // A busy slot ends the call here with the claim's error, and the body never runs.
        auto claimed = core::begin_reader_operation(*services.desktop);
        if (!claimed) {
            return std::unexpected(std::move(claimed.error()));
        }
        claim.emplace(std::move(*claimed));
        if (command.slot == ReaderSlot::claim_and_generation) {
            // Captured right after the claim, so the body can compare against the generation it
            // started under.
            frame.workspace_generation = core::capture_workspace_generation(*services.desktop);
        }
    }
    return (*body)(frame);
}

bool dispatch_desktop_command(const CommandServices& services, CommandCall call,
                              CommandReply reply) {
    const CommandDefinition* command = find_command(call.name);
    if (command == nullptr) {
        return false;
    }
    // The lambda captures services, call and reply by value. The definition pointer points into
    // the static table, so it stays valid after this function returns.
    auto task = [services, command, call = std::move(call), reply = std::move(reply)]() mutable {
        CommandResult result;
        try {
            result = run_command(services, *command, call);
        } catch (...) {
            result = std::unexpected(std::string(kInterruptedSentence));
        }
        reply(std::move(result));
    };
    try {
        // spawn_urgent lets the work-stopping commands start without waiting behind tasks already
        // queued.
        if (command->stops_work)
            services.runtime->spawn_urgent(std::move(task));
        else
            services.runtime->spawn(std::move(task));
    } catch (...) {
        // No thread could be had for the task. Dropping the task drops its reply, which rejects
        // the page's promise; nothing may escape into the web view's callback.
    }
    // Returns true even when spawning failed: the name was handled, and the dropped reply stands
    // for its answer.
    return true;
}

void answer_page_call(const CommandServices& services, std::string_view name,
                      std::string_view args_json, std::string_view window_label,
                      std::string_view sender_url, std::shared_ptr<core::Window> window,
                      CommandReply reply) {
    if (!context::admit_page_call(name, window_label, sender_url)) {
        // A refused call is answered at once, without a task and without looking up the command.
        reply(std::unexpected(context::admission_refusal(name)));
        return;
    }
    CommandCall call{std::string(name), std::string(args_json), std::move(window)};
    // A copy is kept because reply is moved into the dispatch. The copy answers only when the
    // dispatch returns false for a name that is not in the table.
    auto answer = reply;
    if (!dispatch_desktop_command(services, std::move(call), std::move(reply))) {
        answer(std::unexpected(not_found(name)));
    }
}

}  // namespace bv::commands
