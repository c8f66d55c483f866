#include "front_desk_sensor.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace bv::e2e {

Sensor::Sensor(std::function<void(std::string)> failure) : failure_(std::move(failure)) {
    if (const char* path = std::getenv("FP_VIRTUAL_DEVICE_STORAGE"))
        path_ = path;
}

bool Sensor::feed(std::vector<std::string> commands) {
    if (path_.empty()) {
        failure_("the peers were given no sensor socket");
        return false;
    }
    if (!wait_for(false, std::stop_token{})) {
        failure_("the sensor stayed open after its operation");
        return false;
    }
    std::lock_guard lock(mutex_);
    feeders_.emplace_back([this, commands = std::move(commands)](std::stop_token stop) {
        if (!wait_for(true, stop)) {
            if (!stop.stop_requested())
                failure_("the sensor never opened for its next operation");
            return;
        }
        for (const std::string& command : commands) {
            if (!tell(command))
                failure_("the sensor refused a command");
        }
    });
    return true;
}

// Sends one command on a connection of its own and waits until the sensor has read it and closed
// the connection: a newer connection would drop an older one unread. False when the sensor does
// not listen.
bool Sensor::tell(const std::string& command) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool sent =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    if (sent) {
        ::shutdown(fd, SHUT_WR);
        char answer[256];
        while (::read(fd, answer, sizeof answer) > 0) {
        }
    }
    ::close(fd);
    return sent;
}

// Waits up to 30 s until the socket takes (or refuses) connections; an empty command tests it.
bool Sensor::wait_for(bool listening, std::stop_token stop) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        if (tell("") == listening)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace bv::e2e
