#include "platform/url_opener.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace bv::platform {
namespace {

constexpr std::chrono::milliseconds kPollStep{2};

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
  public:
    SpawnSetup() {
        attr_ok_ = posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (attr_ok_)
            posix_spawnattr_destroy(&attr_);
        if (actions_ok_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Nothing blocked, every catchable signal back to its default, no descriptor above 2.
    bool prepare() {
        if (!attr_ok_ || !actions_ok_)
            return false;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
                   0 &&
               posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attr_ok_ = false;
    bool actions_ok_ = false;
};

std::optional<pid_t> start(const LauncherCommand& command, std::string_view url) {
    if (command.empty())
        return std::nullopt;
    SpawnSetup setup;
    if (!setup.prepare())
        return std::nullopt;
    std::vector<std::string> args = command;
    args.emplace_back(url);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ) != 0)
        return std::nullopt;
    return pid;
}

// Reaps exactly this child once it ends, without holding up the caller.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until the process ends, which is harmless
        // next to failing a link that did open.
    }
}

enum class Outcome { opened, failed };

// Waits up to `wait` for the launcher to end and judges it.
Outcome judge(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::opened
                                                                 : Outcome::failed;
        if (r == -1 && errno != EINTR) {
            // Someone else reaped it; nothing tells us how it went, so try the next launcher.
            return Outcome::failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            reap_later(pid);
            return Outcome::opened;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace

std::vector<LauncherCommand> default_launchers() {
    return {{"xdg-open"}, {"gio", "open"}};
}

SystemUrlOpener::SystemUrlOpener() : SystemUrlOpener(default_launchers()) {}

SystemUrlOpener::SystemUrlOpener(std::vector<LauncherCommand> launchers,
                                 std::chrono::milliseconds wait)
    : launchers_(std::move(launchers)), wait_(wait) {}

bool SystemUrlOpener::open(std::string_view url) {
    for (const LauncherCommand& launcher : launchers_) {
        std::optional<pid_t> pid = start(launcher, url);
        if (pid && judge(*pid, wait_) == Outcome::opened)
            return true;
    }
    return false;
}

}  // namespace bv::platform
