/*
 * Decides which page may call which command. A compile-time table lists every command with the
 * window and origin entries it resolves to, built from two capabilities: the workspace origin in
 * window "main", and the program's own asset pages in that window. `admit_page_call` finds the
 * command by binary search in that sorted table, parses the sender URL, and admits the call when
 * any of the command's entries matches both the window label and the page's origin. Static
 * assertions hold the table's order, its coverage and its group sizes at build time.
 */
#include "context/admission.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/navigation_policy.hpp"
#include "core/url.hpp"

namespace bv::context {
namespace {

constexpr std::string_view kMainWindow = "main";

// Every command the pages can reach, in ascending byte order.
constexpr std::string_view kCommands[] = {
    "desktop_archive_attendance",
    "desktop_begin_navigation",
    "desktop_cache_get",
    "desktop_cache_put",
    "desktop_cancel",
    "desktop_detect_readers",
    "desktop_enroll",
    "desktop_forget_session",
    "desktop_identify",
    "desktop_open_external",
    "desktop_open_workspace",
    "desktop_pair_reader",
    "desktop_pair_secugen",
    "desktop_pair_terminal",
    "desktop_pending_attendance",
    "desktop_poll_terminal",
    "desktop_readers",
    "desktop_remove_enrollment",
    "desktop_remove_reader",
    "desktop_retry_attendance",
    "desktop_select_reader",
    "desktop_status",
    "desktop_terminal_reference",
    "desktop_workspace_ready",
};

// The two group permissions the capabilities grant, in their stored order. Each command also has
// an allow and a deny permission of its own ("allow-desktop-status"), but no capability names
// one, so they add nothing to what a page may call.
constexpr std::string_view kBootstrapGroup[] = {
    "desktop_open_workspace",
    "desktop_open_external",
    "desktop_begin_navigation",
};
// The workspace pages may call every command except desktop_open_workspace.
constexpr std::string_view kDesktopGroup[] = {
    "desktop_status",
    "desktop_workspace_ready",
    "desktop_pending_attendance",
    "desktop_archive_attendance",
    "desktop_cache_get",
    "desktop_cache_put",
    "desktop_forget_session",
    "desktop_readers",
    "desktop_detect_readers",
    "desktop_pair_reader",
    "desktop_pair_secugen",
    "desktop_remove_enrollment",
    "desktop_select_reader",
    "desktop_remove_reader",
    "desktop_pair_terminal",
    "desktop_poll_terminal",
    "desktop_terminal_reference",
    "desktop_open_external",
    "desktop_begin_navigation",
    "desktop_identify",
    "desktop_enroll",
    "desktop_cancel",
    "desktop_retry_attendance",
};

// One grant: the pages of `origin` in window `window` may call the commands in `granted`.
struct Capability {
    std::string_view identifier;
    std::string_view window;
    AccessOrigin origin;
    std::span<const std::string_view> granted;
};

constexpr Capability kCapabilities[] = {
    {"vkm-workspace", kMainWindow, AccessOrigin::remote, kDesktopGroup},
    {"vkm-bootstrap", kMainWindow, AccessOrigin::local, kBootstrapGroup},
};

// The identifiers in the same order as the capabilities.
constexpr std::string_view kCapabilityIds[] = {kCapabilities[0].identifier,
                                               kCapabilities[1].identifier};

// The entry lists a command can resolve to: local pages first, then the workspace.
constexpr AccessEntry kLocalOnly[] = {{kMainWindow, AccessOrigin::local}};
// A command granted to both origins resolves to two entries; either one admits the call.
constexpr AccessEntry kRemoteOnly[] = {{kMainWindow, AccessOrigin::remote}};
constexpr AccessEntry kLocalAndRemote[] = {{kMainWindow, AccessOrigin::local},
                                           {kMainWindow, AccessOrigin::remote}};

// A command is granted to an origin when any capability of that origin lists it.
constexpr bool grants(AccessOrigin origin, std::string_view command) {
    for (const Capability& capability : kCapabilities) {
        if (capability.origin == origin &&
            std::find(capability.granted.begin(), capability.granted.end(), command) !=
                capability.granted.end()) {
            return true;
        }
    }
    return false;
}

// Examples: desktop_open_external is in both groups and gets kLocalAndRemote; desktop_status only
// in the workspace group gets kRemoteOnly; a name in no group gets an empty list.
constexpr std::span<const AccessEntry> entries_for(std::string_view command) {
    const bool local = grants(AccessOrigin::local, command);
    const bool remote = grants(AccessOrigin::remote, command);
    if (local && remote) {
        return kLocalAndRemote;
    }
    if (local) {
        return kLocalOnly;
    }
    if (remote) {
        return kRemoteOnly;
    }
    return {};
}

// Rows follow kCommands, so the list keeps its ascending order for the binary search.
constexpr auto resolve_access_list() {
    std::array<CommandAccess, std::size(kCommands)> list{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = {kCommands[i], entries_for(kCommands[i])};
    }
    return list;
}

constexpr auto kAccessList = resolve_access_list();

// Strictly ascending also means no repeats; the lower_bound in `admit_page_call` depends on this
// order.
constexpr bool names_sorted_and_unique() {
    for (std::size_t i = 1; i < std::size(kCommands); ++i) {
        if (!(kCommands[i - 1] < kCommands[i])) {
            return false;
        }
    }
    return true;
}

// Stops a group from granting a name that has no row in the table.
constexpr bool every_grant_names_a_command() {
    for (const Capability& capability : kCapabilities) {
        for (std::string_view name : capability.granted) {
            if (std::find(std::begin(kCommands), std::end(kCommands), name) ==
                std::end(kCommands)) {
                return false;
            }
        }
    }
    return true;
}

// Every listed command must be callable from some page.
constexpr bool every_command_reachable() {
    for (const CommandAccess& row : kAccessList) {
        if (row.entries.empty()) {
            return false;
        }
    }
    return true;
}

static_assert(std::size(kCommands) == 24);
static_assert(names_sorted_and_unique());
static_assert(every_grant_names_a_command());
static_assert(every_command_reachable());
// Holds the group sizes, and keeps the workspace pages from opening the workspace themselves.
static_assert(std::size(kDesktopGroup) == 23 &&
              !grants(AccessOrigin::remote, "desktop_open_workspace"));
static_assert(std::size(kBootstrapGroup) == 3);

// Folds only A to Z; strings of different lengths are never equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// A file the program serves from its own assets: the asset scheme on the host "localhost", no
// port and no user info. Any path: the start page and whatever it loads alike.
bool is_local_page(const core::Url& url) {
    // A URL with any explicit port, even the scheme's default, reports a port other than -1 and is
    // refused here.
    return url.scheme() == core::kAssetScheme && !url.has_userinfo() && url.port() == -1 &&
           url.host().has_value() && ascii_iequals(*url.host(), core::kAssetHost);
}

bool entry_matches(const AccessEntry& entry, std::string_view window_label, const core::Url& page) {
    // The window patterns name one plain label; there is nothing to expand.
    if (entry.window != window_label) {
        return false;
    }
    // Local entries accept only the program's asset pages; remote entries accept only workspace
    // URLs.
    switch (entry.origin) {
        case AccessOrigin::local:
            return is_local_page(page);
        case AccessOrigin::remote:
            return core::is_workspace_url(page);
    }
    return false;
}

}  // namespace

std::span<const std::string_view> capability_identifiers() {
    return kCapabilityIds;
}

std::span<const CommandAccess> access_list() {
    return kAccessList;
}

// Refuses an unknown command, an unparsable sender URL, or a window label or origin that matches
// none of the command's entries.
bool admit_page_call(std::string_view command, std::string_view window_label,
                     std::string_view sender_url) {
    const auto row = std::lower_bound(
        kAccessList.begin(), kAccessList.end(), command,
        [](const CommandAccess& entry, std::string_view name) { return entry.command < name; });
    // lower_bound gives the first row not below `command`, so an unlisted name lands on another
    // row or on the end.
    if (row == kAccessList.end() || row->command != command) {
        return false;
    }
    const auto page = core::Url::parse(sender_url);
    if (!page) {
        return false;
    }
    return std::any_of(row->entries.begin(), row->entries.end(), [&](const AccessEntry& entry) {
        return entry_matches(entry, window_label, *page);
    });
}

// Example: "desktop_status" gives "Command desktop_status not allowed by ACL".
std::string admission_refusal(std::string_view command) {
    std::string text = "Command ";
    text += command;
    text += " not allowed by ACL";
    return text;
}

}  // namespace bv::context
