// Reader detection: which attendance readers this computer can use, and if none, why not. Walks
// the biometric-class devices the system knows, asks the biometric service's state, lists the
// biometric units and the SecuGen readers, and builds one `DetectionReport`
// (readers/reader_detection_rules.hpp).
//
// Promises:
// - Detection keeps nothing between calls. The device-info set is destroyed exactly once on
//   every path after it was created, and both service handles are closed on every path.
// - Cancellation is cooperative, over the workspace generation captured when the command began:
//   it is noticed before every device, between the phases and inside the SecuGen listing, and
//   always ends with the one cancellation sentence and no partial report.
// - Every other failure becomes part of the report: a failed or cut-short walk is its inventory
//   status, an unreadable property an empty text, null version or "unknown" state, a failed
//   service query "unavailable", a failed driver its adapter's check.
// - Units are listed only when the service runs; detection opens no biometric session.
// - Runs on a blocking thread: each call to the platform may take as long as the system does.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "platform/device_inventory.hpp"
#include "platform/winbio/winbio.hpp"
#include "readers/reader_detection_rules.hpp"

namespace bv::readers {

inline constexpr std::string_view kDetectionCancelledSentence =
    "Reader detection was cancelled. Check again when ready.";

// The member indexes the walk visits at most (0 to 4,095).
inline constexpr std::uint32_t kMaxInventoryIndexes = 4096;

// The live workspace generation and the value it had when the command began. Detection may go on
// while the two are equal.
struct DetectionCancel {
    std::shared_ptr<const core::Counter> counter;
    std::uint64_t captured = 0;
};

// The desktop's workspace generation with the value the command captured at its start.
DetectionCancel detection_cancel(const core::Desktop& desktop, std::uint64_t captured);

// The SecuGen reader listing that stops early when the generation moves: the readers in index
// order, or why there is no list (`Cancelled` when it stopped for the generation). It takes the
// SecuGen runtime lock itself.
using SecugenListingPort = std::function<SecugenListingResult(const DetectionCancel&)>;

// The SecuGen driver's cancellable listing in the shape of the port.
SecugenListingPort secugen_listing_port();

// What detection calls. The program passes the inventory and biometric tables of this build and
// the SecuGen driver's cancellable listing.
struct DetectionPorts {
    const platform::DeviceInventoryApi& inventory;
    const platform::WinBioApi& winbio;
    // Empty when this build has no SecuGen driver: the listing counts as an unavailable runtime.
    SecugenListingPort secugen;
};

struct Inventory {
    std::vector<HardwareItem> hardware;
    DetectionStatus status = DetectionStatus::failed;
};

std::expected<DetectionReport, std::string> detect_readers(const DetectionPorts& ports,
                                                           const DetectionCancel& cancel);

std::expected<void, std::string> check_detection_continues(const DetectionCancel& cancel);

// At most 64 items; "ready" when the walk reached the end of the set, "failed" when the set
// could not be made, "incomplete" when it stopped early (64 items, 4,096 indexes, another error).
std::expected<Inventory, std::string> inventory_biometric_devices(
    const platform::DeviceInventoryApi& api, const DetectionCancel& cancel);

ServiceState query_biometric_service(const platform::DeviceInventoryApi& api);

// A string property read into a 1,024-byte buffer: none for another type, a larger value, an
// error or a value `wide_property_text` refuses.
std::optional<std::string> read_registry_string_property(const platform::DeviceInventoryApi& api,
                                                         platform::DevInfoSet set,
                                                         const platform::SpDevInfoData& device,
                                                         std::uint32_t property);
std::optional<std::string> read_device_string_property(const platform::DeviceInventoryApi& api,
                                                       platform::DevInfoSet set,
                                                       const platform::SpDevInfoData& device,
                                                       const platform::DevPropKey& key);

DriverState driver_state_of(const platform::DeviceInventoryApi& api, platform::DevInfoSet set,
                            const platform::SpDevInfoData& device);

}  // namespace bv::readers
