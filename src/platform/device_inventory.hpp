// The device inventory's call surface as reader detection uses it: the device-setup calls that
// list the biometric-class devices and read their properties, the configuration manager's node
// status, and the service manager's calls that read the biometric service's state, gathered in
// one C function table (the port). The Windows build fills it from the system libraries; the
// Linux program fills it from udev (platform/device_inventory_udev.hpp), and tests use a simulator
// of it (tests/peers/device_inventory_simulator.hpp).
//
// Layout notes, written from what detection relies on rather than from any vendor header:
// - `SpDevInfoData`, the device-info record: its size field (the caller sets it to 32), the
//   device's class GUID, its node number and a pointer-sized reserved field. 4 + 16 + 4 + 8 = 32
//   on a 64-bit build; every member falls on its natural alignment (checked below).
// - `ServiceStatusProcess`: nine 32-bit fields, 36 bytes, read from the byte buffer the query
//   fills.
// - Handles are opaque pointer-sized numbers: an invalid device-info set is all ones, a service
//   handle that failed to open is 0.
// - Texts passed in are UTF-16 (`char16_t`), NUL-terminated; property values come back as raw
//   bytes with a type code, never promised to be well-formed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bv::platform {

using Win32Bool = std::int32_t;
using ConfigRet = std::uint32_t;
using DevInfoSet = std::uintptr_t;
using ServiceHandle = std::uintptr_t;

inline constexpr DevInfoSet kInvalidDevInfoSet = ~DevInfoSet{0};
inline constexpr ServiceHandle kNoServiceHandle = 0;

struct DeviceGuid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    friend bool operator==(const DeviceGuid&, const DeviceGuid&) = default;
};
static_assert(sizeof(DeviceGuid) == 16);

struct DevPropKey {
    DeviceGuid fmtid;
    std::uint32_t pid = 0;

    friend bool operator==(const DevPropKey&, const DevPropKey&) = default;
};

struct SpDevInfoData {
    std::uint32_t cb_size = 0;
    DeviceGuid class_guid;
    std::uint32_t dev_inst = 0;
    std::uintptr_t reserved = 0;
};
static_assert(sizeof(SpDevInfoData) == 32, "the device-info record is 32 bytes");
static_assert(offsetof(SpDevInfoData, dev_inst) == 20);

struct ServiceStatusProcess {
    std::uint32_t service_type = 0;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
    std::uint32_t process_id = 0;
    std::uint32_t service_flags = 0;
};
static_assert(sizeof(ServiceStatusProcess) == 36, "the service-status record is 36 bytes");

// The biometric device class.
inline constexpr DeviceGuid kDevClassBiometric{
    0x53D29EF7, 0x377C, 0x4D14, {0x86, 0x4B, 0xEB, 0x3A, 0x85, 0x76, 0x93, 0x59}};
// The driver provider (9) and driver version (3) of a device.
inline constexpr DeviceGuid kDevPropDriverGuid{
    0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}};
inline constexpr DevPropKey kDevPropDriverProvider{kDevPropDriverGuid, 9};
inline constexpr DevPropKey kDevPropDriverVersion{kDevPropDriverGuid, 3};

// Listing.
inline constexpr std::uint32_t kDigcfPresent = 0x00000002;
// Registry properties.
inline constexpr std::uint32_t kSpdrpDriver = 0x00000009;
inline constexpr std::uint32_t kSpdrpMfg = 0x0000000B;
// Property types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kDevPropTypeString = 0x00000012;
// Node status bits and problems.
inline constexpr std::uint32_t kDnStarted = 0x00000008;
inline constexpr std::uint32_t kDnHasProblem = 0x00000400;
inline constexpr std::uint32_t kCmProbNotConfigured = 1;
inline constexpr std::uint32_t kCmProbFailedStart = 10;
inline constexpr std::uint32_t kCmProbReinstall = 18;
inline constexpr std::uint32_t kCmProbFailedInstall = 28;
inline constexpr ConfigRet kCrSuccess = 0x00;
inline constexpr ConfigRet kCrInvalidPointer = 0x03;
inline constexpr ConfigRet kCrInvalidDevNode = 0x05;
inline constexpr ConfigRet kCrInvalidFlag = 0x0B;
inline constexpr ConfigRet kCrNoSuchDevNode = 0x0D;
// Service manager.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kScStatusProcessInfo = 0;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;
inline constexpr char16_t kBiometricServiceName[] = u"WbioSrvc";

// Last-error codes.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidLevel = 124;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;

// The calls. A call that answers false (0) or an invalid handle sets the calling thread's last
// error, which `get_last_error` reads; out-parameters are written only where a call says so.
struct DeviceInventoryApi {
    // The present devices of `class_guid`; `kInvalidDevInfoSet` on failure.
    DevInfoSet (*get_class_devs)(const DeviceGuid* class_guid, const char16_t* enumerator,
                                 void* parent_window, std::uint32_t flags);
    // Fills `data` (whose size field must be 32) for member `index`; false with
    // kErrorNoMoreItems past the last one.
    Win32Bool (*enum_device_info)(DevInfoSet set, std::uint32_t index, SpDevInfoData* data);
    // Writes the value only when it fits `buffer_size`; `required_size` gets its byte count
    // either way (false with kErrorInsufficientBuffer when it does not fit).
    Win32Bool (*get_device_registry_property)(DevInfoSet set, const SpDevInfoData* data,
                                              std::uint32_t property, std::uint32_t* value_type,
                                              std::uint8_t* buffer, std::uint32_t buffer_size,
                                              std::uint32_t* required_size);
    Win32Bool (*get_device_property)(DevInfoSet set, const SpDevInfoData* data,
                                     const DevPropKey* key, std::uint32_t* property_type,
                                     std::uint8_t* buffer, std::uint32_t buffer_size,
                                     std::uint32_t* required_size, std::uint32_t flags);
    Win32Bool (*destroy_device_info_list)(DevInfoSet set);
    ConfigRet (*get_dev_node_status)(std::uint32_t* status, std::uint32_t* problem_number,
                                     std::uint32_t dev_inst, std::uint32_t flags);
    // `machine` and `database` null: this computer's active database.
    ServiceHandle (*open_sc_manager)(const char16_t* machine, const char16_t* database,
                                     std::uint32_t desired_access);
    ServiceHandle (*open_service)(ServiceHandle manager, const char16_t* service_name,
                                  std::uint32_t desired_access);
    // Fills a `ServiceStatusProcess` into `buffer` for info level kScStatusProcessInfo.
    Win32Bool (*query_service_status_ex)(ServiceHandle service, std::uint32_t info_level,
                                         std::uint8_t* buffer, std::uint32_t buffer_size,
                                         std::uint32_t* bytes_needed);
    Win32Bool (*close_service_handle)(ServiceHandle handle);
    std::uint32_t (*get_last_error)();
};

}  // namespace bv::platform
