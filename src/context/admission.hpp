// Which page may call which native command. Every page call passes here, in the bridge, before
// the command dispatch sees it; a refused call never reaches a command and changes nothing.
//
// Promises:
// - The access list is fixed when the program is built: the two capabilities and the two group
//   permissions they grant are resolved at compile time into one table of the 24 command names.
//   Nothing reads a manifest at run time and nothing changes the table afterwards.
// - Names match exactly (letter case and every byte); a name without an entry is refused.
// - Only the window "main" is ever admitted. The start page and the other files the program serves
//   from its own assets ("brelvanta://localhost/...", no port, no user info) may call
//   `desktop_open_workspace` and the two hand-off commands; a page of the workspace origin (https,
//   the workspace host, the default port, no user info) may call every other command, the two
//   hand-off commands included. Every other page is refused everything.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bv::context {

// Whether an entry admits pages served from the program's own assets or remote pages of the
// workspace origin.
enum class AccessOrigin { local, remote };

struct AccessEntry {
    std::string_view window;
    AccessOrigin origin;
};

struct CommandAccess {
    std::string_view command;
    std::span<const AccessEntry> entries;
};

// The identifiers of the two capabilities, in configuration order.
std::span<const std::string_view> capability_identifiers();

// The resolved access list: one row per command, in ascending name order.
std::span<const CommandAccess> access_list();

// True when the page at `sender_url`, in the window labelled `window_label`, may call `command`.
// `sender_url` is the URL of the frame that sent the call, as the program's own script world saw
// it.
bool admit_page_call(std::string_view command, std::string_view window_label,
                     std::string_view sender_url);

// The text a refused call is rejected with: "Command <name> not allowed by ACL".
std::string admission_refusal(std::string_view command);

}  // namespace bv::context
