// USB devices faked with umockdev for tests of the udev code: each `UsbTestBed` is a test bed of
// its own (a private sysfs and /dev under a temporary folder) that libudev, and every file call
// on /sys and /dev, sees in place of the machine's. The test program must run with umockdev's
// preload library, as `bv_umockdev_tests` registers it (cmake/deps-udev.cmake).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

struct _UMockdevTestbed;

namespace bv::test {

class UsbTestBed {
  public:
    // One USB device (with one interface that has no kernel driver bound, as a reader driven
    // from user space has it) and its node /dev/bus/usb/<bus>/<number>.
    struct Device {
        std::string port = "1-1";
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        // The device's own manufacturer string, and the name udev's vendor database gives.
        std::optional<std::string> manufacturer;
        std::optional<std::string> vendor_database;
        unsigned bus = 1;
        unsigned number = 2;
        // The device's USB descriptors (device, then configuration), in hexadecimal, for a
        // device that libusb enumerates (libfprint's readers); none for the udev-only tests.
        std::optional<std::string> descriptors = std::nullopt;
    };

    // Fails the running test when umockdev's preload library is not active.
    UsbTestBed();
    ~UsbTestBed();
    UsbTestBed(const UsbTestBed&) = delete;
    UsbTestBed& operator=(const UsbTestBed&) = delete;

    // The device's sysfs path.
    std::string add(const Device& device);
    // The root hub of bus 1, which libusb takes for the parent of the devices added, with its
    // descriptors; only for tests of libusb's users (libfprint).
    void add_root_hub();
    void remove(const std::string& syspath);
    // Removes the device as unplugging it does: udev's "remove" event first, for its listeners.
    void unplug(const std::string& syspath);
    // Changes the permission bits of the device's node.
    void set_node_mode(const Device& device, mode_t mode);

  private:
    _UMockdevTestbed* bed_ = nullptr;
    std::string root_;
};

// Whether umockdev's preload library is loaded into this process.
bool umockdev_preloaded();

// A process running as root can open every node; tests of who may open one drop to the
// unprivileged user "nobody" first (for the rest of the process). Nothing happens when the
// process is not root.
void drop_root_privileges();

}  // namespace bv::test
