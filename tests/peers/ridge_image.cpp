/*
 * Builds fingerprint-like grey images and delivers them to a listening Unix socket. ridge_image
 * sums six random sine waves into a ridge direction that varies smoothly over the image, draws
 * cosine stripes across that direction, and whitens everything outside an oval. send_image keeps
 * connecting until its deadline, then writes the width and height as two 32-bit integers followed
 * by the raw pixels.
 */
#include "ridge_image.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <thread>

namespace bv::test {

GreyImage ridge_image(unsigned seed, int width, int height) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Wave {
        double fx, fy, phase, amplitude;
    };
    std::vector<Wave> field;
    // Each wave's frequency is below 0.02 radians per pixel on each axis, so the direction turns
    // slowly over tens of pixels. Amplitudes from 1.2 to 2.2 let it swing widely.
    for (int i = 0; i < 6; ++i)
        field.push_back(
            {unit(random) * 0.02, unit(random) * 0.02, unit(random) * 6.28, 1.2 + unit(random)});
    GreyImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height)};
    constexpr double kSpacing = 9.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double direction = 0;
            for (const Wave& w : field)
                direction += w.amplitude * std::sin(w.fx * x + w.fy * y + w.phase);
            // Projecting (x, y) onto the local direction and scaling by 2π/9 makes the cosine
            // repeat every 9 pixels along it, so stripes run across it.
            const double phase = 2 * std::numbers::pi / kSpacing *
                                 (x * std::cos(direction) + y * std::sin(direction));
            const double nx = (x - width / 2.0) / (width * 0.45);
            const double ny = (y - height / 2.0) / (height * 0.48);
            // The pad is an ellipse centred on the image with semi-axes of 0.45 of the width and
            // 0.48 of the height. For a width of 256, x = 243.2 on the centre row is its edge.
            const bool on_pad = nx * nx + ny * ny < 1;
            image.pixels[std::size_t(y) * width + x] =
                on_pad ? static_cast<std::uint8_t>(128 + 110 * std::cos(phase)) : 255;
        }
    }
    return image;
}

bool send_image(const std::filesystem::path& socket, const GreyImage& image,
                std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::int32_t size[2] = {image.width, image.height};
            // MSG_NOSIGNAL turns a peer that hangs up into a failed send instead of SIGPIPE. The
            // loop below resends the remainder after partial writes.
            bool sent =
                ::send(fd, size, sizeof size, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof size);
            std::size_t done = 0;
            while (sent && done < image.pixels.size()) {
                const ssize_t n = ::send(fd, image.pixels.data() + done, image.pixels.size() - done,
                                         MSG_NOSIGNAL);
                sent = n > 0;
                done += sent ? static_cast<std::size_t>(n) : 0;
            }
            ::close(fd);
            return sent;
        }
        if (fd >= 0)
            ::close(fd);
        // A refused connect means nothing listens yet, so it is retried every 10 ms. The deadline
        // is checked only after an attempt, so even zero patience tries once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace bv::test
