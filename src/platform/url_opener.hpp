// The system URL opener: tries the desktop's launchers in turn ("xdg-open", then "gio open") until
// one takes the link.
//
// Promises:
// - No shell is involved: each launcher is started with posix_spawnp and the link is one argv
//   element of its own, so no character of it can change what runs.
// - The launcher starts clean: every signal at its default disposition (SIGPIPE included) and none
//   blocked, and no descriptor of ours beyond 0, 1 and 2, so it inherits neither an ignored signal
//   nor an open socket.
// - Each launcher gets `wait` (250 ms): a spawn error, or an exit other than 0 within that time,
//   moves on to the next launcher; an exit with 0, or a launcher still running when the time is
//   up, counts as opened. A launcher still running is reaped later by a detached thread waiting
//   on that one process id; the opener never waits for any child but its own and never changes
//   how the process handles SIGCHLD.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/url_opener.hpp"

namespace bv::platform {

// A launcher's program and the arguments that come before the link. The program is looked up on
// PATH unless it contains a "/".
using LauncherCommand = std::vector<std::string>;

inline constexpr std::chrono::milliseconds kLauncherWait{250};

// "xdg-open", then "gio open".
std::vector<LauncherCommand> default_launchers();

class SystemUrlOpener final : public core::UrlOpener {
  public:
    SystemUrlOpener();
    explicit SystemUrlOpener(std::vector<LauncherCommand> launchers,
                             std::chrono::milliseconds wait = kLauncherWait);

    bool open(std::string_view url) override;

  private:
    std::vector<LauncherCommand> launchers_;
    std::chrono::milliseconds wait_;
};

}  // namespace bv::platform
