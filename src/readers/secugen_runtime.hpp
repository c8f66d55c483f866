// The SecuGen FDx runtime: finding its folder, loading its three libraries only when they match
// the approved digests, opening its session, and the two tables that turn its result codes into
// sentences and failure kinds.
//
// Promises:
// - The runtime folder is the one among the program's own files (platform/program_files.hpp);
//   the system folder is used only when that folder cannot be found at all. A runtime folder that exists but fails a later check is an
//   error, never a reason to fall back. Every part of the bundled folder is a real directory (no
//   link) and its canonical form lies inside the canonical installation folder.
// - A library is loaded only from a sealed copy whose SHA-256 equals the approved digest, and only
//   when it lies directly in the canonical runtime folder (platform/library_loader.hpp).
// - A load either gives a runtime with its session created, initialised and set to template
//   format 0x0200 with 400-byte templates, or leaves nothing behind: the session (if any) is
//   terminated and the libraries already loaded are released, the last loaded first.
// - A `SecugenRuntime` lives for one operation, inside one hold of `secugen_runtime_lock`, and is
//   used by the thread that loaded it. Dropping it closes it (`close_secugen_runtime`).
// - No sentence names a file, a path, a code or a digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/library_loader.hpp"
#include "readers/secugen_digests.hpp"
#include "readers/secugen_sgfpm.h"
#include "util/poisonable.hpp"

namespace bv::readers {

static_assert(sizeof(SgfpmDeviceInfo) == 56);
static_assert(offsetof(SgfpmDeviceInfo, serial) == 4);
static_assert(offsetof(SgfpmDeviceInfo, image_width) == 28);
static_assert(offsetof(SgfpmDeviceInfo, image_height) == 32);
static_assert(offsetof(SgfpmDeviceInfo, image_dpi) == 48);
static_assert(sizeof(SgfpmFingerInfo) == 8);

// The runtime folder, relative to the installation folder, one part at a time.
inline constexpr std::array<std::string_view, 4> kSecugenRuntimeParts = {"resources", "secugen",
                                                                         "4.21", "x64"};
// Where the vendor's own installer puts the runtime when none is bundled with the program.
inline constexpr std::string_view kSecugenSystemFolder = "/usr/local/lib";

// The library file names, in load order, by platform.
#if defined(_WIN32)
inline constexpr std::array<std::string_view, 3> kSecugenLibraryFiles = {
    "sgwsqlib.dll", "sgfpamx.dll", "sgfplib.dll"};
#else
inline constexpr std::array<std::string_view, 3> kSecugenLibraryFiles = {
    "libsgwsqlib.so", "libsgfpamx.so", "libsgfplib.so"};
#endif

// What the session is opened with and must answer.
inline constexpr std::uint32_t kSgfpmAutoDevice = 255;
inline constexpr std::uint16_t kSgfpmTemplateFormat = 0x0200;
inline constexpr std::uint32_t kSecugenTemplateSize = 400;

// Result codes with a meaning of their own to the program.
inline constexpr std::uint32_t kSgfpmTimeout = 54;
inline constexpr std::uint32_t kSgfpmDisconnected = 55;

enum class SecugenFailure {
    RuntimeMissing,
    RuntimeUnavailable,
    DriverProblem,
    Disconnected,
    NotSupported,
    DiscoveryFailed,
    Cancelled,
};

// The sentence of a nonzero SGFPM result code; empty for 0 (success).
std::string_view sgfpm_error_message(std::uint32_t code);
// The failure kind of an SGFPM result code (0 included). Independent of the sentence table.
SecugenFailure classify_sgfpm_code(std::uint32_t code);
std::string_view secugen_failure_message(SecugenFailure failure);

// Where the runtime is looked for. The program reads them from the running process; tests give
// their own.
struct SecugenPlaces {
    // The full path of the running executable; none when it cannot be read.
    std::optional<std::string> executable;
    // The system folder of the fallback, used as it stands.
    std::string system_folder;
};

// The running executable and kSecugenSystemFolder.
SecugenPlaces secugen_places();

// The canonical runtime folder among the program's own files (platform/program_files.hpp: beside
// the executable when built, lib/<identifier> when installed), or the system folder (unchanged)
// when that folder cannot be stat'ed; or a sentence.
std::expected<std::string, std::string> resolve_secugen_runtime_dir(const SecugenPlaces& places);

// True when `inner` is `outer` or lies below it, compared part by part ("/a/App2" does not lie in
// "/a/App").
bool path_lies_within(const std::string& inner, const std::string& outer);

// One library of the runtime folder, checked against its approved digest and loaded; or a sentence.
std::expected<platform::LoadedLibrary, std::string> load_approved_dll(
    const std::string& runtime_folder, std::string_view file_name,
    std::string_view approved_digest);

// An entry point defined by the library itself; or the interface sentence.
std::expected<void*, std::string> resolve_sgfpm_entry(const platform::LoadedLibrary& library,
                                                      const char* name);

struct SgfpmEntries {
    SgfpmCreateFn create = nullptr;
    SgfpmTerminateFn terminate = nullptr;
    SgfpmOpenDeviceFn open_device = nullptr;
    SgfpmGetDeviceInfoFn get_device_info = nullptr;
    SgfpmGetImageExFn get_image_ex = nullptr;
    SgfpmGetImageQualityFn get_image_quality = nullptr;
    SgfpmCreateTemplateFn create_template = nullptr;
    SgfpmMatchTemplateFn match_template = nullptr;
    SgfpmCloseDeviceFn close_device = nullptr;
    SgfpmInitFn init = nullptr;
    SgfpmSetTemplateFormatFn set_template_format = nullptr;
    SgfpmGetMaxTemplateSizeFn get_max_template_size = nullptr;
};

// A loaded runtime: the three libraries, the entry points of the main one and the open session.
class SecugenRuntime {
  public:
    SecugenRuntime(SecugenRuntime&& other) noexcept;
    SecugenRuntime& operator=(SecugenRuntime&& other) noexcept;
    SecugenRuntime(const SecugenRuntime&) = delete;
    SecugenRuntime& operator=(const SecugenRuntime&) = delete;
    ~SecugenRuntime();

    SgfpmHandle handle() const noexcept { return handle_; }
    const SgfpmEntries& entries() const noexcept { return entries_; }
    // The record of the opened reader; all zero until a reader is opened.
    SgfpmDeviceInfo& device() noexcept { return device_; }
    const SgfpmDeviceInfo& device() const noexcept { return device_; }
    // The names the dynamic linker knows the libraries by, in load order (empty once closed).
    std::vector<std::string> library_load_names() const;

  private:
    SecugenRuntime() = default;
    friend struct SecugenRuntimeAccess;

    std::vector<platform::LoadedLibrary> libraries_;
    SgfpmEntries entries_;
    SgfpmHandle handle_ = nullptr;
    SgfpmDeviceInfo device_{};
};

// A failed load: its sentence and, when the runtime answered one, the SGFPM code.
struct SecugenLoadFailure {
    std::string message;
    std::optional<std::uint32_t> code;
};

std::expected<SecugenRuntime, SecugenLoadFailure> load_secugen_runtime(const SecugenPlaces& places);
std::expected<SecugenRuntime, SecugenLoadFailure> load_secugen_runtime();

// SGFPM_CloseDevice and SGFPM_Terminate (their codes ignored; CloseDevice also when no reader was
// opened), then the libraries in reverse load order. Idempotent.
void close_secugen_runtime(SecugenRuntime& runtime) noexcept;

// The process-wide lock around every use of the runtime. Broken for good when a holder unwinds by
// exception.
struct SecugenRuntimeLockState {};
Poisonable<SecugenRuntimeLockState>& secugen_runtime_lock();

}  // namespace bv::readers
