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

#include <cstring>
#include <memory>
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

void hand_over(Fd& fd, const LaunchMessage& message, std::chrono::milliseconds ack_wait) {
    if (!write_all(fd.get(), encode_launch_message(message))) {
        return;
    }
    ::shutdown(fd.get(), SHUT_WR);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ack_wait.count())) > 0) {
        char ack = 0;
        [[maybe_unused]] const ssize_t n = ::recv(fd.get(), &ack, 1, 0);
    }
}

// Holds an exclusive lock on <socket path>.lock while the socket is replaced.
std::expected<Fd, std::string> take_start_lock(const std::filesystem::path& socket_path) {
    std::filesystem::path lock_path = socket_path;
    lock_path += ".lock";
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(errno_text("single-instance lock"));
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return std::unexpected(errno_text("single-instance lock"));
        }
    }
    return fd;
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
    if (::listen(fd.get(), 16) != 0) {
        ::unlink(path.c_str());
        return std::unexpected(errno_text("single-instance listen"));
    }
    return InstanceListener(fd.release(), path);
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

InstanceListener::InstanceListener(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)) {}

InstanceListener::InstanceListener(InstanceListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceListener::~InstanceListener() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

std::expected<std::variant<InstanceListener, HandedOver>, std::string> claim_single_instance(
    const std::filesystem::path& socket_path, const LaunchMessage& message,
    std::chrono::milliseconds ack_wait) {
    // Hands over when a running program listens; none when nobody does.
    auto reach_running = [&]() -> std::optional<std::expected<HandedOver, std::string>> {
        Fd connection;
        switch (try_connect(socket_path, connection)) {
            case Reach::listening:
                hand_over(connection, message, ack_wait);
                return HandedOver{};
            case Reach::failed:
                return std::unexpected(errno_text("single-instance connect"));
            case Reach::nobody:
                break;
        }
        return std::nullopt;
    };
    if (auto reached = reach_running()) {
        if (!*reached)
            return std::unexpected(std::move(reached->error()));
        return HandedOver{};
    }
    // Another launch may be replacing the socket right now: ask again under the lock.
    auto lock = take_start_lock(socket_path);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    if (auto reached = reach_running()) {
        if (!*reached)
            return std::unexpected(std::move(reached->error()));
        return HandedOver{};
    }
    auto listener = listen_at(socket_path);
    if (!listener) {
        return std::unexpected(std::move(listener.error()));
    }
    return std::variant<InstanceListener, HandedOver>(std::move(*listener));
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

struct Client {
    int fd = -1;
    std::string bytes;
    guint watch = 0;
    guint timeout = 0;
    std::shared_ptr<std::function<void(LaunchMessage)>> on_launch;
};

void end_client(Client* client) {
    if (client->watch != 0) {
        g_source_remove(client->watch);
    }
    if (client->timeout != 0) {
        g_source_remove(client->timeout);
    }
    ::close(client->fd);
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
            (*client->on_launch)(std::move(*message));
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

struct Server {
    std::shared_ptr<std::function<void(LaunchMessage)>> on_launch;
};

gboolean listener_readable(gint fd, GIOCondition, gpointer data) {
    auto* server = static_cast<Server*>(data);
    for (;;) {
        const int client_fd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client_fd < 0) {
            break;
        }
        auto* client = new Client{client_fd, {}, 0, 0, server->on_launch};
        client->watch = g_unix_fd_add(client_fd, G_IO_IN, client_readable, client);
        client->timeout = g_timeout_add_seconds(kClientSeconds, client_too_slow, client);
    }
    return G_SOURCE_CONTINUE;
}

void free_server(gpointer data) {
    delete static_cast<Server*>(data);
}

}  // namespace

void serve_single_instance(const InstanceListener& listener,
                           std::function<void(LaunchMessage)> on_launch) {
    auto* server =
        new Server{std::make_shared<std::function<void(LaunchMessage)>>(std::move(on_launch))};
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, listener.fd(), G_IO_IN, listener_readable, server,
                       free_server);
}

}  // namespace bv::platform
