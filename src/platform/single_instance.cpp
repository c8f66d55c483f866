#include "platform/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace bv::platform {
namespace {

constexpr char kAck = 'k';
constexpr guint kClientSeconds = 5;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(-1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

enum class Reach { listening, nobody, failed };

// Tries the socket; a connected descriptor when somebody listens.
Reach try_connect(const std::filesystem::path& path, Fd& out) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return Reach::failed;
    }
    const sockaddr_un address = socket_address(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        out = Fd(fd.release());
        return Reach::listening;
    }
    // Nothing there, or a file nobody listens on: both mean no running program.
    if (errno == ENOENT || errno == ECONNREFUSED) {
        return Reach::nobody;
    }
    return Reach::failed;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class Answer { acted, gone, silent };

// Sends the message and waits for the running program's answer. `gone`: the connection ended
// without one (the program stopped serving or ended); `silent`: nothing came within `wait`.
Answer hand_over(Fd& fd, const LaunchMessage& message, std::chrono::milliseconds wait) {
    if (!write_all(fd.get(), encode_launch_message(message))) {
        return Answer::gone;
    }
    ::shutdown(fd.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return Answer::silent;
        }
        char ack = 0;
        const ssize_t n = ::recv(fd.get(), &ack, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == 1 && ack == kAck ? Answer::acted : Answer::gone;
    }
}

// Holds an exclusive lock on <socket path>.lock while the socket file is replaced or removed.
// With `wait`, gives up (an error) once that much time has passed.
std::expected<Fd, std::string> take_start_lock(
    const std::filesystem::path& socket_path,
    std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    std::filesystem::path lock_path = socket_path;
    lock_path += ".lock";
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(errno_text("single-instance lock"));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::hours(0));
    while (::flock(fd.get(), wait ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
        if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            ::usleep(2'000);
            continue;
        }
        if (errno != EINTR) {
            return std::unexpected(errno_text("single-instance lock"));
        }
    }
    return fd;
}

// True only when a connection to the socket is refused outright; a listener, a full backlog or
// any doubt is false. Never waits.
bool nobody_listens(const std::filesystem::path& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return false;
    }
    const sockaddr_un address = socket_address(path);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           errno == ECONNREFUSED;
}

std::expected<InstanceListener, std::string> listen_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a stale socket of ours is replaced; anything else in the folder is left alone.
        if (!S_ISSOCK(st.st_mode)) {
            return std::unexpected("single-instance socket path holds something else");
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(errno_text("stale single-instance socket"));
        }
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return std::unexpected(errno_text("single-instance socket"));
    }
    const sockaddr_un address = socket_address(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(errno_text("single-instance bind"));
    }
    struct stat bound {};
    if (::listen(fd.get(), 16) != 0 || ::lstat(path.c_str(), &bound) != 0) {
        ::unlink(path.c_str());
        return std::unexpected(errno_text("single-instance listen"));
    }
    return InstanceListener(fd.release(), path, bound.st_dev, bound.st_ino);
}

}  // namespace

std::filesystem::path single_instance_folder(const std::optional<std::string>& xdg_runtime_dir,
                                             std::string_view identifier, uid_t uid) {
    if (xdg_runtime_dir && !xdg_runtime_dir->empty() && xdg_runtime_dir->front() == '/') {
        return std::filesystem::path(*xdg_runtime_dir);
    }
    return std::filesystem::path("/tmp") /
           (std::string(identifier) + "-" + std::to_string(static_cast<unsigned long>(uid)));
}

std::expected<std::filesystem::path, std::string> single_instance_socket_path(
    const std::filesystem::path& folder, std::string_view identifier) {
    std::filesystem::path path = folder / (std::string(identifier) + ".sock");
    // The lock file beside it is longer, but is not a socket address.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::unexpected("single-instance socket path is too long");
    }
    return path;
}

std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder,
                                                        uid_t uid) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text("single-instance folder"));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(errno_text("single-instance folder"));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected("single-instance folder is not a directory");
    }
    if (st.st_uid != uid) {
        return std::unexpected("single-instance folder belongs to another user");
    }
    if ((st.st_mode & 077) != 0) {
        return std::unexpected("single-instance folder is open to other users");
    }
    return {};
}

InstanceListener::InstanceListener(int fd, std::filesystem::path path, dev_t device, ino_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

InstanceListener::InstanceListener(InstanceListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      stop_serving_(std::move(other.stop_serving_)) {
    other.stop_serving_ = nullptr;
}

InstanceListener::~InstanceListener() {
    stop();
}

void InstanceListener::stop() {
    if (stop_serving_) {
        auto stop_serving = std::move(stop_serving_);
        stop_serving_ = nullptr;
        stop_serving();
    }
    if (fd_ < 0) {
        return;
    }
    // Closing first refuses every launch from now on, also those waiting to be accepted: each
    // sees its connection end unanswered and tries again.
    ::close(std::exchange(fd_, -1));
    // The file is removed only under the start lock and only while it is still the one bound
    // here: a launch may have found the closed socket stale and bound its own in its place.
    // Without the lock in a short time the file stays; the next launch replaces it as stale.
    auto lock = take_start_lock(path_, kStopLockWait);
    if (!lock) {
        return;
    }
    // The inode number alone does not tell: a file made after ours was removed may get it again.
    // But binding happens only under this lock, so a file nobody listens on now cannot be a newer
    // program's.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ &&
        st.st_ino == inode_ && nobody_listens(path_)) {
        ::unlink(path_.c_str());
    }
}

std::expected<std::variant<InstanceListener, HandedOver>, std::string> claim_single_instance(
    const std::filesystem::path& socket_path, const LaunchMessage& message,
    std::chrono::milliseconds ack_wait) {
    using Claimed = std::variant<InstanceListener, HandedOver>;
    const auto deadline = std::chrono::steady_clock::now() + ack_wait;
    auto time_left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };
    // Hands over when a running program listens and acts. Nothing when nobody listens, or when
    // the one listening ended the connection unanswered (it is ending): ask again.
    enum class Step { handed_over, nobody, ending };
    auto reach_running = [&]() -> std::expected<Step, std::string> {
        Fd connection;
        switch (try_connect(socket_path, connection)) {
            case Reach::listening:
                switch (hand_over(connection, message, std::max(time_left(), ack_wait / 10))) {
                    case Answer::acted:
                        return Step::handed_over;
                    case Answer::gone:
                        return Step::ending;
                    case Answer::silent:
                        return std::unexpected("the running program did not answer");
                }
                return Step::ending;
            case Reach::failed:
                return std::unexpected(errno_text("single-instance connect"));
            case Reach::nobody:
                return Step::nobody;
        }
        return Step::nobody;
    };
    for (;;) {
        auto reached = reach_running();
        if (!reached) {
            return std::unexpected(std::move(reached.error()));
        }
        if (*reached == Step::handed_over) {
            return Claimed(HandedOver{});
        }
        if (*reached == Step::nobody) {
            // Another launch may be replacing the socket right now: ask again under the lock.
            auto lock = take_start_lock(socket_path);
            if (!lock) {
                return std::unexpected(std::move(lock.error()));
            }
            reached = reach_running();
            if (!reached) {
                return std::unexpected(std::move(reached.error()));
            }
            if (*reached == Step::handed_over) {
                return Claimed(HandedOver{});
            }
            if (*reached == Step::nobody) {
                auto listener = listen_at(socket_path);
                if (!listener) {
                    return std::unexpected(std::move(listener.error()));
                }
                return Claimed(std::move(*listener));
            }
        }
        // The running program is ending: it removes its socket in a moment, or a new first
        // launch takes its place. Never end this launch without one of them having acted.
        if (time_left().count() <= 0) {
            return std::unexpected("the running program did not answer");
        }
        ::usleep(10'000);
    }
}

std::string encode_launch_message(const LaunchMessage& message) {
    std::string out;
    auto put = [&out](std::string_view text) {
        // A NUL cannot occur in a path or an argument; cut there if one ever does.
        out.append(text.substr(0, text.find('\0')));
        out.push_back('\0');
    };
    put(message.working_directory);
    for (const auto& argument : message.arguments) {
        put(argument);
    }
    return out;
}

std::optional<LaunchMessage> decode_launch_message(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0' || bytes.size() > kLaunchMessageMax) {
        return std::nullopt;
    }
    LaunchMessage message;
    bool first = true;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        std::string part(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (first) {
            message.working_directory = std::move(part);
            first = false;
        } else {
            message.arguments.push_back(std::move(part));
        }
    }
    return message;
}

namespace {

struct Client;

// What the listener's source and its open connections share, on the main thread.
struct ServeState {
    std::function<void(LaunchMessage)> on_launch;
    std::set<Client*> clients;
    guint source = 0;
};

struct Client {
    int fd = -1;
    std::string bytes;
    guint watch = 0;
    guint timeout = 0;
    std::shared_ptr<ServeState> state;
};

void end_client(Client* client) {
    if (client->watch != 0) {
        g_source_remove(client->watch);
    }
    if (client->timeout != 0) {
        g_source_remove(client->timeout);
    }
    ::close(client->fd);
    client->state->clients.erase(client);
    delete client;
}

gboolean client_readable(gint fd, GIOCondition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    if (n > 0) {
        client->bytes.append(buffer, static_cast<std::size_t>(n));
        if (client->bytes.size() <= kLaunchMessageMax) {
            return G_SOURCE_CONTINUE;
        }
    }
    // End of the message (or an error, or too much): act once, answer, drop the connection.
    client->watch = 0;
    if (n == 0) {
        if (auto message = decode_launch_message(client->bytes)) {
            client->state->on_launch(std::move(*message));
            [[maybe_unused]] const ssize_t sent = ::send(fd, &kAck, 1, MSG_NOSIGNAL);
        }
    }
    end_client(client);
    return G_SOURCE_REMOVE;
}

gboolean client_too_slow(gpointer data) {
    auto* client = static_cast<Client*>(data);
    client->timeout = 0;
    end_client(client);
    return G_SOURCE_REMOVE;
}

gboolean listener_readable(gint fd, GIOCondition, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<ServeState>*>(data);
    for (;;) {
        const int client_fd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client_fd < 0) {
            break;
        }
        auto* client = new Client{client_fd, {}, 0, 0, state};
        state->clients.insert(client);
        client->watch = g_unix_fd_add(client_fd, G_IO_IN, client_readable, client);
        client->timeout = g_timeout_add_seconds(kClientSeconds, client_too_slow, client);
    }
    return G_SOURCE_CONTINUE;
}

void free_server(gpointer data) {
    delete static_cast<std::shared_ptr<ServeState>*>(data);
}

}  // namespace

void serve_single_instance(InstanceListener& listener,
                           std::function<void(LaunchMessage)> on_launch) {
    auto state = std::make_shared<ServeState>();
    state->on_launch = std::move(on_launch);
    state->source =
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, listener.fd(), G_IO_IN, listener_readable,
                           new std::shared_ptr<ServeState>(state), free_server);
    // Stopping drops the listener's source and every connection not yet answered: those
    // launches see their connection end unanswered and try again.
    listener.set_stop_serving([state] {
        if (state->source != 0) {
            g_source_remove(std::exchange(state->source, 0));
        }
        while (!state->clients.empty()) {
            end_client(*state->clients.begin());
        }
    });
}

}  // namespace bv::platform
