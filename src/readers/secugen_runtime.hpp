// The SecuGen FDx runtime: finding its folder, loading its libraries only when they match the
// approved digests, opening its session, and the two tables that turn its result codes into
// sentences and failure kinds.
//
// Promises:
// - The runtime folder is the one among the program's own files (platform/program_files.hpp);
//   the system folder is used only when that folder cannot be found at all. A runtime folder that
//   exists but fails a later check is an error, never a reason to fall back. Every part of the
//   bundled folder is a real directory (no link) and its canonical form lies inside the canonical
//   installation folder.
// - The runtime is the vendor's Linux build: its three libraries (libsgimage.so, libsgfpamx.so,
//   libsgfplib.so) and every further library of the runtime folder that it loads (its
//   dependencies, the reader-family libraries it opens by name), each approved by its own digest
//   (readers/secugen_digests.hpp). Every one is checked and copied before any loads, then loaded
//   from its sealed copy, dependencies first, so that whatever the runtime asks for by name binds
//   to an approved copy; a dependency that is neither approved nor a library of the system's own
//   folders is refused, and what the runtime's libraries open by name is an approved copy or a
//   library of root's folders, whatever route their code takes
//   (platform/loader/library_loader.hpp): a runtime whose search could reach a place another user
//   could change is refused with the search path sentence. In the system folder a library's name
//   may be a link to a root-owned file of that folder, as the vendor installs it; the bundled
//   folder holds regular files only. A runtime folder that its group or others may write to, or
//   that another user owns, is refused.
// - A C++ exception thrown by a runtime call is that call's failure (kSgfpmThrew), never an
//   exception in the program.
// - A load either gives a runtime with its session created, initialised and set to template
//   format 0x0200 with 400-byte templates, or leaves nothing behind: the session (if any) is
//   terminated and the libraries already loaded are released, the last loaded first. Every
//   operation loads the runtime again, also when the dynamic linker kept one of its libraries in
//   memory.
// - A `SecugenRuntime` lives for one operation, inside one hold of `secugen_runtime_lock`, and is
//   used by the thread that loaded it. Dropping it closes it (`close_secugen_runtime`).
// - No sentence names a file, a path, a code or a digest.
#pragma once

#include <cxxabi.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loader/library_loader.hpp"
#include "readers/secugen_digests.hpp"
#include "readers/secugen_sgfpm.h"
#include "util/poisonable.hpp"

namespace bv::readers {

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
    "libsgimage.so", "libsgfpamx.so", "libsgfplib.so"};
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

// A result code as the tables below read it. The runtime answers a DWORD; a value that does not
// fit in 32 bits is no code of theirs and reads as the largest one (a failure), never as its low
// half, which could be 0.
constexpr std::uint32_t sgfpm_code(SgfpmDword answer) {
    return answer > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(answer);
}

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

// The approved libraries of the runtime, in load order where their dependencies leave a choice:
// the three libraries, then the further ones of the digest table.
std::vector<platform::ApprovedFile> approved_secugen_files();

// Whether the runtime folder exists and another user could change it: its group or others may
// write to it, or it is owned by neither root nor `uid`.
bool runtime_folder_is_shared(const std::string& folder, uid_t uid);

// Every approved library of the runtime folder, checked against its digest and loaded with the
// libraries it needs; or a sentence. A shared folder (runtime_folder_is_shared) is refused; in
// the system folder a library's name may be a link to a root-owned file of that folder.
std::expected<platform::LoadedLibrarySet, std::string> load_approved_runtime(
    const std::string& runtime_folder, bool system_folder = false);

// An entry point defined by the library itself; or the interface sentence.
std::expected<void*, std::string> resolve_sgfpm_entry(const platform::LoadedLibrary& library,
                                                      const char* name);

// What a call answers when a C++ exception left the runtime's code: no code of the runtime's own,
// so the generic sentence and a failed operation, never an exception in the program.
inline constexpr SgfpmDword kSgfpmThrew = 0xFFFFFFFFu;

// Calls one runtime entry point; an exception thrown by it is the failure kSgfpmThrew.
template <typename Fn>
class SgfpmEntry;

template <typename... Args>
class SgfpmEntry<SgfpmDword (*)(Args...)> {
  public:
    using Pointer = SgfpmDword (*)(Args...);
    SgfpmEntry() = default;
    SgfpmEntry(Pointer entry) : entry_(entry) {}  // NOLINT: assigned from a resolved address

    SgfpmDword operator()(Args... args) const {
        try {
            return entry_(args...);
        } catch (const abi::__forced_unwind&) {
            throw;  // a cancelled thread goes on unwinding
        } catch (...) {
            return kSgfpmThrew;
        }
    }
    Pointer get() const noexcept { return entry_; }

  private:
    Pointer entry_ = nullptr;
};

struct SgfpmEntries {
    SgfpmEntry<SgfpmCreateFn> create;
    SgfpmEntry<SgfpmTerminateFn> terminate;
    SgfpmEntry<SgfpmOpenDeviceFn> open_device;
    SgfpmEntry<SgfpmGetDeviceInfoFn> get_device_info;
    SgfpmEntry<SgfpmGetImageExFn> get_image_ex;
    SgfpmEntry<SgfpmGetImageQualityFn> get_image_quality;
    SgfpmEntry<SgfpmCreateTemplateFn> create_template;
    SgfpmEntry<SgfpmMatchTemplateFn> match_template;
    SgfpmEntry<SgfpmCloseDeviceFn> close_device;
    SgfpmEntry<SgfpmInitFn> init;
    SgfpmEntry<SgfpmSetTemplateFormatFn> set_template_format;
    SgfpmEntry<SgfpmGetMaxTemplateSizeFn> get_max_template_size;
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
    // The loaded library of that file name; null when it is none of the runtime's or closed.
    const platform::LoadedLibrary* library(std::string_view file_name) const;

  private:
    SecugenRuntime() = default;
    friend struct SecugenRuntimeAccess;

    platform::LoadedLibrarySet libraries_;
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
