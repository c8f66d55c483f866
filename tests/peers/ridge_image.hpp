// Fingerprint-like images for libfprint's virtual image sensor (virtual_image), made here rather
// than stored: ridges at a fingerprint's spacing (9 pixels, as at 500 dpi) whose direction follows
// a smooth random field, inside an oval pad. Where the field bends, ridges end and fork, which
// libfprint's minutiae detector finds as it would on a real finger; each seed gives another
// finger, and the same seed the same finger.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace bv::test {

struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // one byte per pixel, row after row; dark ridges
};

GreyImage ridge_image(unsigned seed, int width = 256, int height = 320);

// Hands `image` to the virtual image sensor listening at `socket` (the path its variable
// FP_VIRTUAL_IMAGE names) once it listens; false when it does not within `patience`.
bool send_image(const std::filesystem::path& socket, const GreyImage& image,
                std::chrono::milliseconds patience);

}  // namespace bv::test
