// SecuGen USB readers through a loaded runtime (readers/secugen_runtime.hpp): listing the readers
// attached by USB index, opening the configured reader and proving it is the expected device,
// capturing a template within a deadline under cooperative cancellation, and matching two
// templates. Also the one-scan slot and the captured cancel counter that bound a scan.
//
// Promises:
// - The 96-byte device record is read field by field, each DWORD whole (8 bytes), at fixed
//   little-endian offsets from its bytes; nothing outside those 96 bytes is read. A value is
//   judged at its full width, never by its low half.
// - Every enumeration and `read_secugen_serial` takes the runtime lock itself, closes the runtime
//   and releases the lock on every path (cancel, failure and unwinding included). A broken lock is
//   answered at once, never waited on.
// - A capture never waits in the runtime for more than 500 ms at a time, never beyond the earlier
//   of its caller's deadline and 8 s from its start, and tests the cancel counter before and after
//   every runtime call; a cancel wins over a time-out and over a good image.
// - Time is read from the injectable monotonic clock only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "readers/secugen_runtime.hpp"
#include "records/reader_description.hpp"
#include "records/reader_setup.hpp"
#include "records/templates.hpp"
#include "util/clock.hpp"

namespace bv::readers {

inline constexpr std::string_view kSecugenSetupRefusedSentence =
    "Choose a SecuGen USB reader and its gym branch.";
inline constexpr std::string_view kSecugenImageSizeSentence =
    "The reader returned unsupported image dimensions.";
inline constexpr std::string_view kSecugenSerialInvalidSentence =
    "The reader serial number is invalid.";
inline constexpr std::string_view kSecugenOtherDeviceSentence =
    "A different SecuGen USB reader answered this operation.";
inline constexpr std::string_view kSecugenOtherReaderSentence =
    "A different SecuGen reader is connected. Ask the owner to review the saved reader.";
inline constexpr std::string_view kSecugenRuntimeUnavailableSentence =
    "The SecuGen runtime is unavailable.";
inline constexpr std::string_view kScanAlreadyRunningSentence =
    "This reader is already scanning. Cancel that scan first.";
inline constexpr std::string_view kScanCancelledSentence = "The fingerprint scan was cancelled.";
inline constexpr std::string_view kScanTimedOutSentence =
    "The fingerprint scan timed out. Try again when ready.";
inline constexpr std::string_view kSecugenQualityInvalidSentence =
    "The reader returned invalid fingerprint quality.";
inline constexpr std::string_view kSecugenTemplateLengthSentence =
    "The protected fingerprint template has an invalid length.";
inline constexpr std::string_view kSecugenMatchInvalidSentence =
    "The SecuGen runtime returned an invalid match result.";

inline constexpr std::uint32_t kSecugenMaxDeviceIndex = 9;
inline constexpr std::size_t kSecugenDeviceRecordBytes = sizeof(SgfpmDeviceInfo);
inline constexpr std::size_t kSecugenSerialFieldBytes = 16;
// The longest a single runtime call may wait for a finger, and the longest one capture may run.
inline constexpr std::chrono::milliseconds kSecugenCallTimeout{500};
inline constexpr std::chrono::seconds kSecugenCaptureLimit{8};
inline constexpr std::uint32_t kSecugenEnrollQuality = 50;
inline constexpr std::uint32_t kSecugenIdentifyQuality = 40;
inline constexpr std::uint32_t kSecugenMatchSecurityLevel = 7;

// The fields of the vendor's device record that the program reads, each DWORD at its full width.
struct SecugenDeviceFields {
    std::uint64_t device_id = 0;
    std::array<std::uint8_t, kSecugenSerialFieldBytes> serial{};
    std::uint64_t image_width = 0;
    std::uint64_t image_height = 0;
    std::uint64_t image_dpi = 0;
};

// Reads the record's bytes at their offsets (id 0, serial 8, width 40, height 48, resolution 80;
// little-endian).
SecugenDeviceFields read_secugen_device_record(
    std::span<const std::uint8_t, kSecugenDeviceRecordBytes> bytes);
// The same, from the record the runtime filled (copied out as bytes first).
SecugenDeviceFields read_secugen_device_record(const SgfpmDeviceInfo& info);

std::expected<void, std::string> validate_secugen_setup(const records::SecugenSetup& setup);
// Width and height 100..2048, their product at most 1,048,576, resolution 250..2000 dpi: the
// image size in bytes.
std::expected<std::size_t, std::string> check_secugen_image_size(const SecugenDeviceFields& device);
// The bytes of the serial field before its first NUL: 1 to 15, valid UTF-8, serial characters.
std::expected<std::string, std::string> parse_secugen_serial(const SecugenDeviceFields& device);

// A counter's value captured when an operation began; the operation may go on while the live
// counter still holds it. Built over the scan slot's cancel counter (a `ScanClaim`) or over the
// workspace generation (reader detection).
struct ScanCancel {
    std::shared_ptr<const core::Counter> counter;
    std::uint64_t value = 0;

    bool cancelled() const noexcept { return counter->load() != value; }
};

// A `ScanCancel` with the counter's current value.
ScanCancel capture_scan_cancel(std::shared_ptr<const core::Counter> counter);

// The one running scan of the process. Dropping it clears the slot's scanning flag.
class ScanClaim {
  public:
    ScanClaim(ScanClaim&& other) noexcept;
    ScanClaim& operator=(ScanClaim&&) = delete;
    ScanClaim(const ScanClaim&) = delete;
    ScanClaim& operator=(const ScanClaim&) = delete;
    ~ScanClaim();

    // Over the slot's cancel counter, with the value read at the claim.
    const ScanCancel& cancel() const noexcept { return cancel_; }

  private:
    friend std::expected<ScanClaim, std::string> claim_scan_slot(std::shared_ptr<core::ScanSlot>);
    ScanClaim(std::shared_ptr<core::ScanSlot> slot, std::uint64_t generation);

    std::shared_ptr<core::ScanSlot> slot_;
    ScanCancel cancel_;
};

// Reads the cancel generation, then claims scanning with one compare-and-swap; never waits.
std::expected<ScanClaim, std::string> claim_scan_slot(std::shared_ptr<core::ScanSlot> slot);

// Cancelled when the counter moved; otherwise timed out once `clock` reaches `deadline` (an
// instant of its monotonic time).
std::expected<void, std::string> check_scan_continues(const ScanCancel& cancel,
                                                      std::chrono::nanoseconds deadline,
                                                      const Clock& clock);
std::expected<void, std::string> check_scan_continues(const ScanClaim& claim,
                                                      std::chrono::nanoseconds deadline,
                                                      const Clock& clock);

// How a capture reads time and waits between attempts. The program's: the system clock and a real
// sleep; tests move a fake clock instead.
struct SecugenTiming {
    const Clock* clock = &system_clock();
    // Empty: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// One template from the open reader of `runtime` (filled by `open_secugen_reader`). `finger` is
// 1..10 when enrolling and 0 when identifying; `deadline` is an instant of the timing's monotonic
// clock. The caller holds the runtime lock.
std::expected<records::TemplateBytes, std::string> capture_secugen_template(
    SecugenRuntime& runtime, std::uint8_t finger, bool enrolling, const ScanClaim& claim,
    std::chrono::nanoseconds deadline, const SecugenTiming& timing = {});

// Whether two 400-byte templates are of one finger (security level 7). The caller holds the
// runtime lock.
std::expected<bool, std::string> match_secugen_templates(SecugenRuntime& runtime,
                                                         std::span<const std::uint8_t> first,
                                                         std::span<const std::uint8_t> second);

// Where the runtime is looked for and which lock guards it. The program's: its own places and
// the process-wide lock; tests give their own.
struct SecugenAccess {
    SecugenPlaces places = secugen_places();
    Poisonable<SecugenRuntimeLockState>* lock = &secugen_runtime_lock();
};

// The readers found, in index order, or why none could be listed.
using SecugenListing = std::expected<std::vector<records::ReaderDescription>, SecugenFailure>;

// The `ReaderDescription` of the reader at a USB index.
records::ReaderDescription secugen_reader_description(std::uint32_t index);

SecugenListing enumerate_secugen_devices();
// As above, but `Cancelled` when the counter moves before the work, between libraries, before
// each index or after the last one.
SecugenListing enumerate_secugen_devices_cancellable(const ScanCancel& cancel);
// Both of the above: `cancel` may be null.
SecugenListing enumerate_secugen_devices_with(const SecugenAccess& access,
                                              const ScanCancel* cancel);

// The enumeration with its failure as a sentence.
std::expected<std::vector<records::ReaderDescription>, std::string> list_secugen_devices();
std::expected<std::vector<records::ReaderDescription>, std::string> list_secugen_devices_with(
    const SecugenAccess& access);

// Loads the runtime and opens the configured reader, proving it is the expected one (device id,
// image size, serial). The caller holds the runtime lock; a failure leaves nothing open.
std::expected<SecugenRuntime, std::string> open_secugen_reader(const records::SecugenSetup& setup,
                                                               const SecugenPlaces& places);
std::expected<SecugenRuntime, std::string> open_secugen_reader(const records::SecugenSetup& setup);

// The serial number of the configured reader, under the runtime lock.
std::expected<std::string, std::string> read_secugen_serial(const records::SecugenSetup& setup);
std::expected<std::string, std::string> read_secugen_serial_with(const records::SecugenSetup& setup,
                                                                 const SecugenAccess& access);

}  // namespace bv::readers
