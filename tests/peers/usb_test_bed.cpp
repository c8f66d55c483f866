/*
 * Builds umockdev device descriptions as text records and adds them to a test bed, which needs
 * umockdev's preload library. Without that library, the constructor fails the test and leaves bed_
 * null, and later calls then do nothing or return empty. add returns the /sys path that remove and
 * unplug take; set_node_mode changes the node file under the bed's root folder.
 */
#include "peers/usb_test_bed.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bv::test {
namespace {

std::string hex4(std::uint16_t value) {
    char text[5];
    // Four lowercase hex digits, zero-padded: 0x1d6b becomes "1d6b".
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string node_name(const UsbTestBed::Device& device) {
    char text[32];
    // Bus 1 and number 2 give "bus/usb/001/002".
    std::snprintf(text, sizeof text, "bus/usb/%03u/%03u", device.bus, device.number);
    return text;
}

// Every added device sits below this path; the trailing slash lets the port be appended directly.
constexpr std::string_view kHostController = "/devices/pci0000:00/0000:00:14.0/usb1/";

}  // namespace

bool umockdev_preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    // Only a substring check on LD_PRELOAD, so the library may appear anywhere in the list.
    return preload != nullptr &&
           std::string_view(preload).find("libumockdev-preload") != std::string_view::npos;
}

void drop_root_privileges() {
    if (::geteuid() != 0)
        return;
    constexpr uid_t kNobody = 65534;
    // Supplementary groups are cleared and the gid is set before the uid, because once setuid has
    // dropped root the process can no longer change them.
    const bool dropped =
        ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    ASSERT_TRUE(dropped) << "could not drop to the user nobody";
}

UsbTestBed::UsbTestBed() {
    if (!umockdev_preloaded()) {
        ADD_FAILURE() << "umockdev's preload library is not loaded (run through umockdev-wrapper)";
        return;
    }
    bed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    root_ = root;
    g_free(root);
}

UsbTestBed::~UsbTestBed() {
    if (bed_ != nullptr)
        g_object_unref(bed_);
}

std::string UsbTestBed::add(const Device& device) {
    if (bed_ == nullptr)
        return {};
    const std::string path = std::string(kHostController) + device.port;
    const std::string node = node_name(device);
    // Each record line follows umockdev's form: P is the sysfs path, N the node, E a udev
    // property, A a sysfs attribute and H a binary attribute in hex. A blank line starts the next
    // device, so with port "1-1" the interface becomes ".../usb1/1-1/1-1:1.0".
    std::string record = "P: " + path + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
                         "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
    if (device.vendor_database)
        record += "E: ID_VENDOR_FROM_DATABASE=" + *device.vendor_database + "\n";
    record += "A: idVendor=" + hex4(device.vendor) + "\nA: idProduct=" + hex4(device.product) +
              "\nA: busnum=" + std::to_string(device.bus) +
              "\nA: devnum=" + std::to_string(device.number) + "\n";
    if (device.manufacturer)
        record += "A: manufacturer=" + *device.manufacturer + "\n";
    if (device.descriptors)
        record += "H: descriptors=" + *device.descriptors +
                  "\nA: speed=12\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n";
    // The interface: no kernel driver bound.
    record += "\nP: " + path + "/" + device.port +
              ":1.0\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceClass=ff\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) {
        ADD_FAILURE() << "umockdev refused the device: " << (error ? error->message : "?");
        g_clear_error(&error);
        return {};
    }
    // The device's path as it appears under /sys inside the test bed, which remove and unplug
    // expect.
    return "/sys" + path;
}

void UsbTestBed::add_root_hub() {
    if (bed_ == nullptr)
        return;
    // The root hub is the host controller path without its trailing slash, ".../usb1", at bus 1,
    // device 1.
    const std::string path(kHostController.substr(0, kHostController.size() - 1));
    const std::string record =
        "P: " + path +
        "\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\nE: DEVTYPE=usb_device\n"
        "E: SUBSYSTEM=usb\nA: idVendor=1d6b\nA: idProduct=0002\nA: busnum=1\nA: devnum=1\n"
        "A: speed=480\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n"
        "H: descriptors=12010002090001406b1d020006050302010109021900010100e0000904000001090000"
        "000705810304000c\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) {
        ADD_FAILURE() << "umockdev refused the root hub: " << (error ? error->message : "?");
        g_clear_error(&error);
    }
}

void UsbTestBed::remove(const std::string& syspath) {
    if (bed_ != nullptr)
        umockdev_testbed_remove_device(bed_, syspath.c_str());
}

void UsbTestBed::unplug(const std::string& syspath) {
    if (bed_ == nullptr)
        return;
    umockdev_testbed_uevent(bed_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, syspath.c_str());
}

void UsbTestBed::set_node_mode(const Device& device, mode_t mode) {
    // The node is a file under the test bed's root rather than the machine's /dev, so chmod acts
    // on that file.
    const std::string file = root_ + "/dev/" + node_name(device);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0) << file;
}

}  // namespace bv::test
