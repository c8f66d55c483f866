/*
 * Drives SecuGen USB readers through a loaded runtime: it lists readers by probing USB indexes 0
 * to 9, opens one configured reader and proves its device record matches the setup, captures one
 * template in a retry loop, and matches two templates. Both probing and opening fill the runtime's
 * device record, and `read_secugen_device_record` decodes it from raw bytes. A `ScanClaim` holds
 * the slot's scanning flag together with the counter value read at the claim, and
 * `check_scan_continues` compares that value and the clock between every runtime call. The
 * enumerations and `read_secugen_serial_with` take the runtime lock themselves. Capture and match
 * expect the caller to hold that lock and a runtime already opened by `open_secugen_reader`.
 */
#include "readers/secugen.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::readers {
namespace {

using namespace std::chrono_literals;

// Limits on the image the reader reports. The byte limit 1,048,576 is 1024 × 1024, so a reader
// 2048 pixels wide passes only if it is at most 512 pixels high.
constexpr std::uint32_t kImageMinSide = 100;
constexpr std::uint32_t kImageMaxSide = 2048;
constexpr std::uint64_t kImageMaxBytes = 1'048'576;
constexpr std::uint32_t kImageMinDpi = 250;
constexpr std::uint32_t kImageMaxDpi = 2000;
constexpr std::uint32_t kMaxQuality = 100;
// Waits between capture attempts: after a runtime time-out with no finger, and after an image
// below the quality minimum.
constexpr auto kNoFingerPause = 10ms;
constexpr auto kPoorImagePause = 20ms;

// One DWORD of the record, little-endian, at its full width.
std::uint64_t dword_at(std::span<const std::uint8_t, kSecugenDeviceRecordBytes> bytes,
                       std::size_t offset) {
    // The loop walks from the last byte of the DWORD to the first, shifting left by 8 each time,
    // so the byte at `offset` ends up lowest. For example, bytes 01 02 followed by zeros give
    // 0x0201 = 513.
    std::uint64_t value = 0;
    for (std::size_t i = sizeof(SgfpmDword); i-- > 0;)
        value = value << 8 | bytes[offset + i];
    return value;
}

// Every refusal carries its sentence as an owned string, so the caller keeps it after the view's
// source is gone.
std::unexpected<std::string> refuse(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Turns a runtime error code into its user sentence through `sgfpm_error_message`.
std::unexpected<std::string> code_sentence(std::uint32_t code) {
    return refuse(sgfpm_error_message(code));
}

void pause(const SecugenTiming& timing, std::chrono::milliseconds span) {
    // Tests inject `sleep` so a fake clock can be moved instead of really waiting.
    if (timing.sleep)
        timing.sleep(span);
    else
        std::this_thread::sleep_for(span);
}

// The wait of one runtime call: the whole milliseconds left, at least 1 and at most 500.
std::uint32_t call_timeout(std::chrono::nanoseconds left) {
    // `duration_cast` truncates toward zero: 1.9 ms left gives 1, 0.4 ms or a negative span gives
    // 0 or less and so 1, and 750 ms gives 500.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (millis <= 0)
        return 1;
    if (millis >= kSecugenCallTimeout.count())
        return static_cast<std::uint32_t>(kSecugenCallTimeout.count());
    return static_cast<std::uint32_t>(millis);
}

// A null `cancel` means the caller cannot cancel, so it never counts as moved.
bool moved(const ScanCancel* cancel) {
    return cancel != nullptr && cancel->cancelled();
}

// What a library's place in the runtime folder tells before anything is loaded.
std::optional<SecugenFailure> library_presence(const std::string& folder, std::string_view name) {
    // `lstat` does not follow a symbolic link, so a link in the folder counts as present even when
    // its target is absent.
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    struct stat st {};
    // Success means the entry exists, so there is no failure to report; loading checks the file
    // later.
    if (::lstat(path.c_str(), &st) == 0)
        return std::nullopt;
    // `errno` is read straight after the failed `lstat`. A missing entry or path component means
    // the runtime is not installed; any other error, such as a permission error, means it is
    // present but unusable.
    if (errno == ENOENT || errno == ENOTDIR)
        return SecugenFailure::RuntimeMissing;
    return SecugenFailure::RuntimeUnavailable;
}

// One index of an enumeration: its description, none when no reader answers there, or why the
// enumeration ends.
std::expected<std::optional<records::ReaderDescription>, SecugenFailure> probe_index(
    SecugenRuntime& runtime, std::uint32_t index) {
    // On an open failure, `kSgfpmDisconnected` means the index is empty and enumeration goes on;
    // any other code is classified and ends the whole enumeration.
    const SgfpmEntries& e = runtime.entries();
    if (std::uint32_t code = sgfpm_code(e.open_device(runtime.handle(), index)); code != 0) {
        if (code == kSgfpmDisconnected)
            return std::nullopt;
        return std::unexpected(classify_sgfpm_code(code));
    }
    if (e.get_device_info(runtime.handle(), &runtime.device()) != 0)
        return std::unexpected(SecugenFailure::DiscoveryFailed);
    // The probed reader must report its own index as device id, a supported image size and a
    // readable serial; otherwise discovery fails rather than listing a reader it cannot use.
    const SecugenDeviceFields device = read_secugen_device_record(runtime.device());
    if (device.device_id != index || !check_secugen_image_size(device) ||
        !parse_secugen_serial(device)) {
        return std::unexpected(SecugenFailure::DiscoveryFailed);
    }
    // The description is built before the device is closed, and a failing close still discards it.
    records::ReaderDescription found = secugen_reader_description(index);
    if (e.close_device(runtime.handle()) != 0)
        return std::unexpected(SecugenFailure::DiscoveryFailed);
    return found;
}

// The enumeration's work once the lock is held; the runtime it loads closes when it returns.
SecugenListing enumerate_locked(const SecugenPlaces& places, const ScanCancel* cancel) {
    // The counter is tested before each step that touches the file system or the runtime, so a
    // cancel is seen without waiting for the whole enumeration.
    if (moved(cancel))
        return std::unexpected(SecugenFailure::Cancelled);
    auto folder = resolve_secugen_runtime_dir(places);
    if (!folder)
        return std::unexpected(SecugenFailure::RuntimeUnavailable);
    // Every approved library is checked by name before anything is loaded, so a missing file
    // reports `RuntimeMissing` instead of a load error.
    for (const platform::ApprovedFile& file : approved_secugen_files()) {
        if (moved(cancel))
            return std::unexpected(SecugenFailure::Cancelled);
        if (auto failure = library_presence(*folder, file.file_name))
            return std::unexpected(*failure);
    }

    auto runtime = load_secugen_runtime(places);
    if (!runtime) {
        const auto& code = runtime.error().code;
        // A load error with no runtime code is a failure of the runtime itself. A disconnected
        // code means no reader is attached, which is an empty listing rather than a failure.
        if (!code)
            return std::unexpected(SecugenFailure::RuntimeUnavailable);
        if (*code == kSgfpmDisconnected)
            return std::vector<records::ReaderDescription>{};
        return std::unexpected(classify_sgfpm_code(*code));
    }

    std::vector<records::ReaderDescription> readers;
    // The bound is inclusive: indexes 0 through 9, ten probes.
    for (std::uint32_t index = 0; index <= kSecugenMaxDeviceIndex; ++index) {
        if (moved(cancel))
            return std::unexpected(SecugenFailure::Cancelled);
        auto found = probe_index(*runtime, index);
        if (!found)
            return std::unexpected(found.error());
        if (*found)
            readers.push_back(std::move(**found));
    }
    // A cancel that arrives during the last probe still wins over the finished list.
    if (moved(cancel))
        return std::unexpected(SecugenFailure::Cancelled);
    return readers;
}

}  // namespace

SecugenDeviceFields read_secugen_device_record(
    std::span<const std::uint8_t, kSecugenDeviceRecordBytes> bytes) {
    SecugenDeviceFields fields;
    // The `offsetof` values place each field. The serial is copied raw, all 16 bytes including its
    // NUL and anything after it, and is judged later by `parse_secugen_serial`.
    fields.device_id = dword_at(bytes, offsetof(SgfpmDeviceInfo, device_id));
    std::copy_n(bytes.begin() + offsetof(SgfpmDeviceInfo, serial), kSecugenSerialFieldBytes,
                fields.serial.begin());
    fields.image_width = dword_at(bytes, offsetof(SgfpmDeviceInfo, image_width));
    fields.image_height = dword_at(bytes, offsetof(SgfpmDeviceInfo, image_height));
    fields.image_dpi = dword_at(bytes, offsetof(SgfpmDeviceInfo, image_dpi));
    return fields;
}

SecugenDeviceFields read_secugen_device_record(const SgfpmDeviceInfo& info) {
    std::array<std::uint8_t, kSecugenDeviceRecordBytes> bytes{};
    // The byte array is exactly `sizeof(SgfpmDeviceInfo)` long, so the copy takes the whole object
    // and the span overload reads nothing beyond it.
    std::memcpy(bytes.data(), &info, bytes.size());
    return read_secugen_device_record(
        std::span<const std::uint8_t, kSecugenDeviceRecordBytes>(bytes));
}

std::expected<void, std::string> validate_secugen_setup(const records::SecugenSetup& setup) {
    // Any of the four faults gives the same sentence. An absent expected serial is allowed here;
    // only a present one must be a valid serial.
    if (setup.device_id.is_nil() || setup.branch_id.is_nil() ||
        setup.device_index > kSecugenMaxDeviceIndex ||
        (setup.expected_serial && !records::valid_serial(*setup.expected_serial))) {
        return refuse(kSecugenSetupRefusedSentence);
    }
    return {};
}

std::expected<std::size_t, std::string> check_secugen_image_size(
    const SecugenDeviceFields& device) {
    // Each side is checked on its own before the product. For example, 260 × 300 at 500 dpi gives
    // 78,000 bytes, while 2048 × 600 has both sides in range but a product of 1,228,800 and is
    // refused.
    const auto side_ok = [](std::uint64_t side) {
        return side >= kImageMinSide && side <= kImageMaxSide;
    };
    if (!side_ok(device.image_width) || !side_ok(device.image_height))
        return refuse(kSecugenImageSizeSentence);
    // Both sides are at most 2048 here: the product cannot overflow.
    const std::uint64_t bytes = device.image_width * device.image_height;
    if (bytes > kImageMaxBytes || device.image_dpi < kImageMinDpi ||
        device.image_dpi > kImageMaxDpi) {
        return refuse(kSecugenImageSizeSentence);
    }
    return static_cast<std::size_t>(bytes);
}

std::expected<std::string, std::string> parse_secugen_serial(const SecugenDeviceFields& device) {
    // A serial field with no NUL among its 16 bytes is refused outright, so at most 15 bytes are
    // ever taken.
    const auto end = std::find(device.serial.begin(), device.serial.end(), std::uint8_t{0});
    if (end == device.serial.end())
        return refuse(kSecugenSerialInvalidSentence);
    std::string serial(device.serial.begin(), end);
    if (!is_valid_utf8(serial) || !records::valid_serial(serial))
        return refuse(kSecugenSerialInvalidSentence);
    return serial;
}

ScanCancel capture_scan_cancel(std::shared_ptr<const core::Counter> counter) {
    // The counter must not be null. Any later change of its value, in either direction, makes
    // `cancelled()` true.
    const std::uint64_t value = counter->load();
    return ScanCancel{std::move(counter), value};
}

// `slot_` is declared before `cancel_`, so it is initialised first and can be used here. The
// aliasing `shared_ptr` points at the slot's counter while sharing ownership of the slot, so the
// counter lives as long as the claim's `ScanCancel`.
ScanClaim::ScanClaim(std::shared_ptr<core::ScanSlot> slot, std::uint64_t generation)
    : slot_(std::move(slot)),
      cancel_{std::shared_ptr<const core::Counter>(slot_, &slot_->counter), generation} {}

// The source is left with a null slot, so only the claim that was moved into clears the flag.
ScanClaim::ScanClaim(ScanClaim&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), cancel_(other.cancel_) {}

ScanClaim::~ScanClaim() {
    // A moved-from claim holds no slot and leaves the flag alone.
    if (slot_)
        slot_->scanning.store(false);
}

std::expected<ScanClaim, std::string> claim_scan_slot(std::shared_ptr<core::ScanSlot> slot) {
    // The generation is read before the flag is taken, so a cancel that lands between the read and
    // the claim already counts against the new scan.
    const std::uint64_t generation = slot->counter.load();
    bool idle = false;
    // The flag goes from false to true only if it was false; if another scan holds it, this call
    // fails at once and the flag is untouched.
    if (!slot->scanning.compare_exchange_strong(idle, true))
        return refuse(kScanAlreadyRunningSentence);
    return ScanClaim(std::move(slot), generation);
}

std::expected<void, std::string> check_scan_continues(const ScanCancel& cancel,
                                                      std::chrono::nanoseconds deadline,
                                                      const Clock& clock) {
    // Cancel is tested first, so a cancelled scan reports cancellation even past its deadline. The
    // deadline itself counts as timed out, since the test is `>=`.
    if (cancel.cancelled())
        return refuse(kScanCancelledSentence);
    if (clock.monotonic() >= deadline)
        return refuse(kScanTimedOutSentence);
    return {};
}

std::expected<void, std::string> check_scan_continues(const ScanClaim& claim,
                                                      std::chrono::nanoseconds deadline,
                                                      const Clock& clock) {
    return check_scan_continues(claim.cancel(), deadline, clock);
}

std::expected<records::TemplateBytes, std::string> capture_secugen_template(
    SecugenRuntime& runtime, std::uint8_t finger, bool enrolling, const ScanClaim& claim,
    std::chrono::nanoseconds deadline, const SecugenTiming& timing) {
    const Clock& clock = *timing.clock;
    // Example: with a caller deadline 20 s away, the capture ends 8 s from now; with one 3 s away,
    // it ends in 3 s.
    const auto capture_deadline = std::min(deadline, clock.monotonic() + kSecugenCaptureLimit);
    const SecugenDeviceFields device = read_secugen_device_record(runtime.device());
    auto image_size = check_secugen_image_size(device);
    if (!image_size)
        return std::unexpected(image_size.error());
    // One byte per pixel, with the size already checked against the limits.
    std::vector<std::uint8_t> image(*image_size, 0);
    const std::uint32_t minimum = enrolling ? kSecugenEnrollQuality : kSecugenIdentifyQuality;
    const SgfpmEntries& e = runtime.entries();
    const SgfpmHandle handle = runtime.handle();

    for (;;) {
        // The test before the call avoids starting a wait that is already cancelled or late. The
        // test after the call lets a cancel or time-out during the call win over whatever the
        // runtime returned, including a good image.
        if (auto go_on = check_scan_continues(claim, capture_deadline, clock); !go_on)
            return std::unexpected(go_on.error());
        // For example, with 1.2 s left the runtime waits 500 ms; with 300 ms left it waits 300 ms.
        const std::uint32_t wait = call_timeout(capture_deadline - clock.monotonic());
        const std::uint32_t code =
            sgfpm_code(e.get_image_ex(handle, image.data(), wait, nullptr, minimum));
        if (auto go_on = check_scan_continues(claim, capture_deadline, clock); !go_on)
            return std::unexpected(go_on.error());
        // The runtime timed out with no finger, which is not an error; the loop retries until the
        // capture deadline.
        if (code == kSgfpmTimeout) {
            pause(timing, kNoFingerPause);
            continue;
        }
        if (code != 0)
            return code_sentence(code);

        SgfpmDword quality = 0;
        if (std::uint32_t q = sgfpm_code(e.get_image_quality(
                handle, device.image_width, device.image_height, image.data(), &quality));
            q != 0) {
            return code_sentence(q);
        }
        // Quality is on a 0 to 100 scale. A larger value means the runtime answered out of range,
        // which is a refusal rather than a good image.
        if (quality > kMaxQuality)
            return refuse(kSecugenQualityInvalidSentence);
        if (quality < minimum) {
            // The rejected image is cleared before the next attempt reuses the buffer.
            std::fill(image.begin(), image.end(), std::uint8_t{0});
            pause(timing, kPoorImagePause);
            continue;
        }

        records::TemplateBytes made{};
        // `finger` is 0 when identifying and 1 to 10 when enrolling; the measured quality goes
        // into the template information.
        SgfpmFingerInfo info{finger, 0, 0, static_cast<std::uint16_t>(quality)};
        if (std::uint32_t t =
                sgfpm_code(e.create_template(handle, &info, image.data(), made.data()));
            t != 0) {
            return code_sentence(t);
        }
        // A cancel or time-out during template creation discards the finished template.
        if (auto go_on = check_scan_continues(claim, capture_deadline, clock); !go_on)
            return std::unexpected(go_on.error());
        return made;
    }
}

std::expected<bool, std::string> match_secugen_templates(SecugenRuntime& runtime,
                                                         std::span<const std::uint8_t> first,
                                                         std::span<const std::uint8_t> second) {
    // Both inputs must be exactly the template size, so the copies below always fill `a` and `b`
    // completely.
    if (first.size() != records::kTemplateSize || second.size() != records::kTemplateSize)
        return refuse(kSecugenTemplateLengthSentence);
    // The runtime takes writable buffers: it gets copies of its own.
    records::TemplateBytes a{};
    records::TemplateBytes b{};
    std::copy(first.begin(), first.end(), a.begin());
    std::copy(second.begin(), second.end(), b.begin());
    SgfpmDword matched = 0;
    if (std::uint32_t code = sgfpm_code(runtime.entries().match_template(
            runtime.handle(), a.data(), b.data(), kSecugenMatchSecurityLevel, &matched));
        code != 0) {
        return code_sentence(code);
    }
    // The runtime's answer must be 0 or 1; any other value is refused rather than read as a match.
    if (matched > 1)
        return refuse(kSecugenMatchInvalidSentence);
    return matched == 1;
}

records::ReaderDescription secugen_reader_description(std::uint32_t index) {
    // The USB index serves as both the id and the description, for example "USB index 3".
    return records::ReaderDescription{
        .id = index,
        .manufacturer = "SecuGen",
        .model = "FDx USB reader",
        .description = "USB index " + std::to_string(index),
        .adapter = "secugen-fdx",
        .private_pool = false,
    };
}

SecugenListing enumerate_secugen_devices_with(const SecugenAccess& access,
                                              const ScanCancel* cancel) {
    // A lock that cannot be taken is reported at once as a discovery failure. The guard lives
    // until this function returns, after `enumerate_locked` has closed its runtime.
    auto held = access.lock->lock();
    if (!held)
        return std::unexpected(SecugenFailure::DiscoveryFailed);
    return enumerate_locked(access.places, cancel);
}

SecugenListing enumerate_secugen_devices() {
    // Uses the program's own places and the process-wide lock, and cannot be cancelled.
    return enumerate_secugen_devices_with(SecugenAccess{}, nullptr);
}

SecugenListing enumerate_secugen_devices_cancellable(const ScanCancel& cancel) {
    return enumerate_secugen_devices_with(SecugenAccess{}, &cancel);
}

std::expected<std::vector<records::ReaderDescription>, std::string> list_secugen_devices_with(
    const SecugenAccess& access) {
    // Runs with no cancel and turns the failure kind into its user sentence.
    auto listing = enumerate_secugen_devices_with(access, nullptr);
    if (!listing)
        return refuse(secugen_failure_message(listing.error()));
    return std::move(*listing);
}

std::expected<std::vector<records::ReaderDescription>, std::string> list_secugen_devices() {
    return list_secugen_devices_with(SecugenAccess{});
}

std::expected<SecugenRuntime, std::string> open_secugen_reader(const records::SecugenSetup& setup,
                                                               const SecugenPlaces& places) {
    // The setup is checked before anything is loaded, so a bad setup never touches the runtime.
    if (auto valid = validate_secugen_setup(setup); !valid)
        return std::unexpected(valid.error());
    auto runtime = load_secugen_runtime(places);
    if (!runtime)
        return std::unexpected(std::move(runtime.error().message));
    // From here a failure drops `runtime`, which closes it.
    const SgfpmEntries& e = runtime->entries();
    // Open and info failures are given as the runtime's own sentence, unlike enumeration, which
    // classifies them.
    if (std::uint32_t code = sgfpm_code(e.open_device(runtime->handle(), setup.device_index));
        code != 0) {
        return code_sentence(code);
    }
    if (std::uint32_t code = sgfpm_code(e.get_device_info(runtime->handle(), &runtime->device()));
        code != 0) {
        return code_sentence(code);
    }
    const SecugenDeviceFields device = read_secugen_device_record(runtime->device());
    // The reader that answered must report the configured index, a supported image size and a
    // readable serial. The serial is compared only when the setup names one.
    if (device.device_id != setup.device_index)
        return refuse(kSecugenOtherDeviceSentence);
    if (auto size = check_secugen_image_size(device); !size)
        return std::unexpected(size.error());
    auto serial = parse_secugen_serial(device);
    if (!serial)
        return std::unexpected(serial.error());
    if (setup.expected_serial && *setup.expected_serial != *serial)
        return refuse(kSecugenOtherReaderSentence);
    return std::move(*runtime);
}

std::expected<SecugenRuntime, std::string> open_secugen_reader(const records::SecugenSetup& setup) {
    return open_secugen_reader(setup, secugen_places());
}

std::expected<std::string, std::string> read_secugen_serial_with(const records::SecugenSetup& setup,
                                                                 const SecugenAccess& access) {
    // A lock that cannot be taken gives the runtime-unavailable sentence. `runtime` is declared
    // after `held`, so it is destroyed, and the runtime closed, before the lock is released.
    auto held = access.lock->lock();
    if (!held)
        return refuse(kSecugenRuntimeUnavailableSentence);
    auto runtime = open_secugen_reader(setup, access.places);
    if (!runtime)
        return std::unexpected(runtime.error());
    // The serial was already checked during opening; here it is parsed again from the same record
    // to return it.
    return parse_secugen_serial(read_secugen_device_record(runtime->device()));
}

std::expected<std::string, std::string> read_secugen_serial(const records::SecugenSetup& setup) {
    return read_secugen_serial_with(setup, SecugenAccess{});
}

}  // namespace bv::readers
