// The owner's two commands for an access-control terminal: pairing it with a workspace scanner
// and this computer, and computing the enrollment reference of one of its people.
//
// Promises:
// - Pairing runs under the reader slot with the workspace generation kept from its start. The
//   terminal is asked nothing before the owner, the setup, the branch and the workspace's
//   biometric scanner record have all passed, and nothing is written (key, pairing, sync record,
//   profile) unless the terminal proved its identity and its event-log search. The saved profile
//   always carries the serial number the terminal reported.
// - A terminal's sync record is created once, at its first pairing; pairing again never changes
//   it, so its sync position is never reset or rewound.
// - The person reference writes nothing anywhere and takes no slot: it may run beside any reader
//   operation. It answers only for a terminal saved on this computer that the workspace still
//   knows in that terminal's branch.
// - The terminal wait of a command has one deadline, fixed when its terminal operation starts,
//   and ends early as soon as the workspace generation moves.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "readers/terminal.hpp"
#include "records/terminal_sync.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace bv::commands {

inline constexpr std::string_view kBiometricTerminalSentence =
    "Choose a biometric attendance terminal.";
inline constexpr std::string_view kConfigureTerminalFirstSentence =
    "Configure this terminal on this computer first.";

// The protected record of a terminal's sync position: "terminal-sync:<organization>:<device>".
std::string terminal_sync_key(const Uuid& organization_id, const Uuid& device_id);

// Whether the scanner record's "kind" is exactly "fingerprint", "face" or "multi".
bool is_biometric_scanner_kind(const nlohmann::json& scanner_record);

// The sync record of a terminal paired at `unix_millis`: "since" and "lastEnd" both that time,
// no cursor.
records::TerminalSync first_terminal_sync(std::int64_t unix_millis);

// Runs one terminal operation in the terminal client's guarded wait: the deadline is fixed now
// (monotonic time plus 25 s) and, with the generation the command kept, checked at every wake-up
// of the operation's requests. `operation` takes the `readers::TerminalGuard`.
template <typename Operation>
auto await_terminal_operation(const core::Desktop& desktop, std::uint64_t workspace_generation,
                              const Clock& clock, Operation&& operation) {
    const readers::TerminalGuard guard = readers::make_terminal_guard(
        desktop, workspace_generation, clock, readers::kTerminalCommandDeadline);
    return std::forward<Operation>(operation)(guard);
}

std::expected<Runner, std::string> prepare_pair_terminal(const Arguments& args);
std::expected<Runner, std::string> prepare_terminal_reference(const Arguments& args);

}  // namespace bv::commands
