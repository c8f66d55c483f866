// The native side of the page bridge: every page call the bridge admitted comes here by name and
// runs as one task on the task runtime, and every call gets exactly one answer.
//
// Promises:
// - The table holds the 24 `desktop_` commands; a name is handled only when it equals one of them
//   byte for byte. A handled call is answered once, from its task: the JSON text of the command's
//   value, or one user sentence. An unhandled one is left to the caller, untouched.
// - Each command reads its page arguments first, in its own order; the first that cannot be read
//   ends it with the argument error, before any slot, guard or write.
// - The thirteen reader commands then claim the one reader slot (a busy slot ends the call at
//   once) and, all but `desktop_readers`, keep the workspace generation they started under. The
//   slot is freed on every way out, before the answer goes back to the page.
// - `desktop_cancel` and `desktop_forget_session` start at once however many commands wait for a
//   thread: they stop the others' work and never queue behind it.
// - A command that throws still answers (one fixed sentence); nothing escapes into the runtime.
// - `answer_page_call` is the whole bridge seam: admission by the compiled access list first (a
//   refused call reaches no command), then the dispatch.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/arguments.hpp"
#include "core/runtime.hpp"
#include "core/task_runtime.hpp"
#include "core/url_opener.hpp"
#include "core/window.hpp"
#include "platform/device_inventory.hpp"
#include "platform/device_inventory_udev.hpp"
#include "readers/reader_operations.hpp"
#include "readers/terminal.hpp"
#include "util/clock.hpp"

namespace bv::commands {

inline constexpr std::string_view kNotAvailableSentence =
    "This command is not available in this version of Brelvanta Gym.";
// A command that failed in a way nothing else reports (it threw) still answers the page.
inline constexpr std::string_view kInterruptedSentence =
    "This action was interrupted. Start it again.";

// What every command reaches. Copied into each task: every part is shared or outlives the runtime.
struct CommandServices {
    std::shared_ptr<core::Desktop> desktop;
    // Runs the command tasks and the load watchdog's timer.
    core::TaskRuntime* runtime = nullptr;
    std::shared_ptr<core::UrlOpener> url_opener;
    // Wall clock for the load start, monotonic clock for intents.
    const Clock* clock = &system_clock();
    // How the terminal commands build their terminal clients; the program keeps the defaults.
    readers::TerminalClientOptions terminal_options;
    // How the reader commands reach the drivers; the program keeps the defaults.
    readers::ReaderDrivers reader_drivers;
    // The device inventory reader detection walks; the program keeps udev's.
    const platform::DeviceInventoryApi* detection_inventory = &platform::udev_device_inventory();
};

// One admitted page call.
struct CommandCall {
    std::string name;
    // The JSON text of the page's argument object.
    std::string args_json;
    // The window the call came from.
    std::shared_ptr<core::Window> window;
};

using CommandReply = std::function<void(CommandResult)>;

// What a running command holds besides its arguments.
struct Frame {
    const CommandServices& services;
    const std::shared_ptr<core::Window>& window;
    // The workspace generation kept from the start, for the reader commands that keep one.
    std::optional<std::uint64_t> workspace_generation;
};

// A command's body with its arguments already read.
using Runner = std::function<CommandResult(Frame&)>;
// Reads a command's page arguments; the body, or the argument error.
using Prepare = std::expected<Runner, std::string> (*)(const Arguments&);

enum class ReaderSlot {
    none,                 // runs beside everything
    claim,                // holds the reader slot for its whole run
    claim_and_generation  // holds the slot and keeps the workspace generation from right after
};

struct CommandDefinition {
    std::string_view name;
    ReaderSlot slot;
    Prepare prepare;
    // Stops other commands' work: its task never waits for a thread behind theirs.
    bool stops_work = false;
};

// The table, in ascending name order.
std::span<const CommandDefinition> command_table();

// Runs one call to its answer on the calling thread: arguments, slot, body. The dispatch runs
// exactly this inside the call's task.
CommandResult run_command(const CommandServices& services, const CommandDefinition& command,
                          const CommandCall& call);

// The bridge's invoke handler. False, with nothing started and no answer, for a name that is not
// in the table; otherwise the call's task is started and answers through `reply`.
bool dispatch_desktop_command(const CommandServices& services, CommandCall call,
                              CommandReply reply);

// Admission and dispatch for one page call as the bridge receives it: the command name, the JSON
// text of its arguments, the label of the calling window, the URL of the frame that sent it, and
// the window itself. A refused call is answered "Command <name> not allowed by ACL" at once; a
// name the dispatch does not handle, "Command <name> not found".
void answer_page_call(const CommandServices& services, std::string_view name,
                      std::string_view args_json, std::string_view window_label,
                      std::string_view sender_url, std::shared_ptr<core::Window> window,
                      CommandReply reply);

}  // namespace bv::commands
