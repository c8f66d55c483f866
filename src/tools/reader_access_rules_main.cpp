// Build step: writes the udev rules file that lets the signed-in user open the readers this
// program drives, made from the libfprint reader list the build found
// (cmake/after-udevrules.cmake).
//
// Usage: bv_reader_access_rules <reader list> <rules file>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/device_inventory_udev.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <reader list> <rules file>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path list = argv[1];
    const std::filesystem::path output = argv[2];
    const auto supported = bv::platform::read_libfprint_reader_list({list});
    if (!supported) {
        std::fprintf(stderr, "%s: not a readable libfprint reader list with supported readers\n",
                     list.c_str());
        return 1;
    }
    // Written beside the output and renamed over it, so an interrupted build leaves no half file.
    const std::filesystem::path partial = output.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << bv::platform::reader_access_rules(*supported);
        if (!out.flush()) {
            std::fprintf(stderr, "%s: cannot be written\n", partial.c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, output, error);
    if (error) {
        std::fprintf(stderr, "%s: %s\n", output.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
