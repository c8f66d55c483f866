// One running program per user. The first launch listens on a Unix socket named after the
// application identifier; a later launch that reaches it hands over its arguments and working
// directory and ends, and the running one brings its window forward.
//
// Promises:
// - The socket lives in a folder only this user can enter: $XDG_RUNTIME_DIR when it is set to an
//   absolute path, else /tmp/<identifier>-<uid>, created with mode 0700. Either folder is checked
//   with lstat before use: a real directory (not a link), owned by this user, with no access for
//   group or others. Never the abstract socket namespace.
// - A launch hands over only when the running program answered that it acted; a socket file
//   that nobody listens on is stale and is replaced, under a lock, so two launches never both
//   become first. A connection that ends unanswered (the program is ending) is tried again until
//   a program acts or this launch becomes the first; a program that never answers is an error.
// - An ending program stops serving at once and removes the socket file only under the same
//   lock, and only while the file is still the one it bound.
// - Every failure is a value naming the cause for the start-up failure path; nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bv::platform {

// The socket folder for this user: the runtime folder when `xdg_runtime_dir` is an absolute
// path, else /tmp/<identifier>-<uid>.
std::filesystem::path single_instance_folder(const std::optional<std::string>& xdg_runtime_dir,
                                             std::string_view identifier, uid_t uid);

// <folder>/<identifier>.sock; an error when the path does not fit a socket address.
std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::filesystem::path& folder, std::string_view identifier);

// Creates the folder (mode 0700) when it is missing, then checks it with lstat: a directory, not
// a link, owned by `uid`, no permission bits for group or others.
std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder,
                                                        uid_t uid);

// What a launch forwards to the running program.
struct LaunchMessage {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// The first launch: owns the listening socket until `stop` or destruction.
class InstanceListener {
  public:
    // `device` and `inode` identify the socket file as bound.
    InstanceListener(int fd, std::filesystem::path path, dev_t device, ino_t inode);
    InstanceListener(InstanceListener&& other) noexcept;
    InstanceListener& operator=(InstanceListener&&) = delete;
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;
    ~InstanceListener();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Stops serving (on the main thread, when serving), closes the socket, then removes its
    // file under the start lock if it is still the one bound here. Waits at most
    // kStopLockWait for the lock. Later calls do nothing.
    void stop();

    // Used by serve_single_instance: what `stop` runs first.
    void set_stop_serving(std::function<void()> stop_serving) {
        stop_serving_ = std::move(stop_serving);
    }

  private:
    int fd_;
    std::filesystem::path path_;
    dev_t device_;
    ino_t inode_;
    std::function<void()> stop_serving_;
};

inline constexpr std::chrono::milliseconds kStopLockWait{2000};

struct HandedOver {};

// Becomes the first launch, or hands `message` to the running one and returns once it answered
// that it acted. Within `ack_wait` in all, a program that is ending is waited out (this launch
// then becomes the first); a program that gives no answer in that time is an error.
std::expected<std::variant<InstanceListener, HandedOver>, std::string> claim_single_instance(
    const std::filesystem::path& socket_path, const LaunchMessage& message,
    std::chrono::milliseconds ack_wait = std::chrono::milliseconds(5000));

// The message format on the socket: the working directory, then each argument, each followed by
// a NUL byte.
std::string encode_launch_message(const LaunchMessage& message);
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes);

// The largest message a running program reads; a longer one is dropped.
inline constexpr std::size_t kLaunchMessageMax = 64 * 1024;

// Accepts hand-overs on the default GLib main context until the listener stops or ends (the
// caller keeps it alive while the loop runs). Each complete message is given to `on_launch` on
// the main thread, then the launch is answered; a connection that sends nothing whole within a
// few seconds is dropped unanswered.
void serve_single_instance(InstanceListener& listener,
                           std::function<void(LaunchMessage)> on_launch);

}  // namespace bv::platform
