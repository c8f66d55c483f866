/*
 * Finds, checks and loads the SecuGen runtime libraries, then resolves the FDx entry points and
 * opens one session set to the expected template format. `secugen_places` gives the executable and
 * system folder, and `resolve_secugen_runtime_dir` picks the bundled folder under the installation
 * when it exists, else the system folder. `load_approved_runtime` refuses a folder others can
 * write to, then loads the approved file set. `load_secugen_runtime` builds a `SecugenRuntime`
 * through `SecugenRuntimeAccess` and checks every runtime call, turning each failure into a fixed
 * user sentence. `close_secugen_runtime`, run by the destructor and by move assignment, ends the
 * session before the libraries are released.
 */
#include "readers/secugen_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/program_files.hpp"

namespace bv::readers {
namespace {

namespace fs = std::filesystem;
using platform::LibraryFault;
using platform::LoadedLibrary;

constexpr std::string_view kInstallUnavailable =
    "The Brelvanta installation directory is unavailable.";
constexpr std::string_view kSystemFolderUnavailable =
    "The Windows runtime directory is unavailable.";
constexpr std::string_view kInstallUnverified =
    "The Brelvanta installation directory could not be verified.";
constexpr std::string_view kBundledUnverified =
    "The bundled SecuGen runtime directory could not be verified.";
constexpr std::string_view kBundledUntrusted =
    "The bundled SecuGen runtime directory could not be trusted.";
constexpr std::string_view kBundledOutside =
    "The bundled SecuGen runtime is outside this installation.";

constexpr std::string_view kLibraryMissing =
    "The approved SecuGen runtime is missing. Reinstall Brelvanta Gym and check the reader's "
    "manufacturer driver.";
constexpr std::string_view kLibraryUntrusted =
    "The installed SecuGen runtime could not be trusted.";
constexpr std::string_view kFolderUnverified =
    "The Windows runtime directory could not be verified.";
constexpr std::string_view kLibraryOutside =
    "The installed SecuGen runtime is outside its trusted directory.";
constexpr std::string_view kLibraryBeingUpdated =
    "The SecuGen runtime is being updated. Try again after its installation finishes.";
constexpr std::string_view kLibraryUnverified =
    "The installed SecuGen runtime could not be verified.";
constexpr std::string_view kLibraryNotApproved =
    "This SecuGen runtime version has not been approved. Install the supported FDx 4.21 x64 "
    "runtime or contact Brelvanta.";
constexpr std::string_view kLibraryLoadFailed =
    "The approved SecuGen x64 runtime could not load. Check its driver and Windows "
    "prerequisites.";
constexpr std::string_view kLibraryNameUnbound =
    "The approved SecuGen runtime cannot load safely: one of its libraries is asked for by a name "
    "it does not carry. Install the runtime's files as its setup steps describe.";
constexpr std::string_view kLibraryNameTaken =
    "The approved SecuGen runtime cannot load safely: one of its libraries carries the name of a "
    "library of this system.";
// The search path sentence: the dynamic linker's own search could reach a library another user
// could have put there. The loader names the variable or library, the element and why on standard
// error; the page keeps the sentence.
constexpr std::string_view kSearchPathUnsafe =
    "Windows could not secure the reader runtime search path.";
constexpr std::string_view kMissingInterface =
    "The SecuGen runtime does not expose the required FDx interface.";
constexpr std::string_view kInvalidSession = "The SecuGen runtime returned an invalid session.";
constexpr std::string_view kUnsupportedTemplate =
    "This SecuGen runtime returned an unsupported template format.";

std::string_view library_fault_message(LibraryFault fault) {
    // A dependency that is no approved library of the runtime folder: not the approved runtime. A
    // dependency that cannot be bound safely anywhere: the runtime cannot load here.
    switch (fault) {
        case LibraryFault::missing:
            return kLibraryMissing;
        case LibraryFault::not_trusted:
            return kLibraryUntrusted;
        case LibraryFault::folder_unverified:
            return kFolderUnverified;
        case LibraryFault::outside_folder:
            return kLibraryOutside;
        case LibraryFault::changed:
            return kLibraryBeingUpdated;
        case LibraryFault::unreadable:
            return kLibraryUnverified;
        case LibraryFault::not_approved:
        case LibraryFault::dependency_unapproved:
            return kLibraryNotApproved;
        case LibraryFault::name_unbound:
            return kLibraryNameUnbound;
        case LibraryFault::name_taken:
            return kLibraryNameTaken;
        case LibraryFault::search_path_unsafe:
            return kSearchPathUnsafe;
        case LibraryFault::dependency_refused:
        case LibraryFault::load_failed:
            return kLibraryLoadFailed;
    }
    // Reached only for a value that matches none of the listed enumerators, such as an integer
    // cast to `LibraryFault`; it falls back to the load-failed sentence.
    return kLibraryLoadFailed;
}

// The code stays empty for failures found by local checks, so the caller can tell a runtime return
// code from a refusal made here.
std::unexpected<SecugenLoadFailure> load_failure(std::string_view message,
                                                 std::optional<std::uint32_t> code = {}) {
    return std::unexpected(SecugenLoadFailure{std::string(message), code});
}

// Called here only with nonzero codes, so the sentence is one of those chosen by
// `sgfpm_error_message`, and the raw code travels beside it.
std::unexpected<SecugenLoadFailure> code_failure(std::uint32_t code) {
    return load_failure(sgfpm_error_message(code), code);
}

// On failure the slot is left untouched and the sentence from `resolve_sgfpm_entry` is dropped;
// the caller reports `kMissingInterface` itself. On success the untyped address is cast to the
// slot's function pointer type.
template <typename Fn>
bool resolve_into(const LoadedLibrary& library, const char* name, SgfpmEntry<Fn>& slot) {
    auto address = resolve_sgfpm_entry(library, name);
    if (!address)
        return false;
    slot = reinterpret_cast<Fn>(*address);
    return true;
}

}  // namespace

// Reaches the private parts of a runtime while it is being built.
struct SecugenRuntimeAccess {
    static SecugenRuntime make() { return SecugenRuntime(); }
    static platform::LoadedLibrarySet& libraries(SecugenRuntime& r) { return r.libraries_; }
    static SgfpmEntries& entries(SecugenRuntime& r) { return r.entries_; }
    static void adopt_session(SecugenRuntime& r, SgfpmHandle handle) { r.handle_ = handle; }
    // Nulling the stored handle while returning it means `close_secugen_runtime` closes a session
    // at most once, even when the destructor runs after a move or an earlier close.
    static SgfpmHandle take_session(SecugenRuntime& r) { return std::exchange(r.handle_, nullptr); }
};

// Several codes share one sentence; any code not listed gets the general driver sentence. Code 0
// is success and is never passed on by the callers in this file.
std::string_view sgfpm_error_message(std::uint32_t code) {
    switch (code) {
        case 0:
            return {};
        case 5:
        case 6:
        case 7:
        case 51:
        case 56:
            return "The SecuGen driver or matching runtime is missing or incompatible. Ask the "
                   "owner to install its approved x64 runtime.";
        case 8:
        case 61:
            return "This reader does not support the required SecuGen interface.";
        case 54:
            return "No clear fingerprint was captured before the timeout.";
        case 55:
            return "The SecuGen reader is disconnected. Reconnect it and try again.";
        case 57:
        case 101:
        case 105:
            return "The fingerprint was not clear enough. Clean the sensor and try again.";
        case 59:
            return "Another application is using this reader. Close its capture before trying "
                   "again.";
        case 60:
            return "The reader could not confirm its serial number.";
        case 62:
        case 63:
            return "The reader did not accept this as a live fingerprint. Try again.";
        default:
            return "The SecuGen driver could not complete this operation. Check its approved "
                   "driver and reconnect the reader.";
    }
}

// Groups differ from `sgfpm_error_message`: code 55 gives `Disconnected`, but code 54, which has
// its own sentence there, falls to the default `DiscoveryFailed` here, as does any unlisted code.
SecugenFailure classify_sgfpm_code(std::uint32_t code) {
    switch (code) {
        case 4:
        case 8:
        case 61:
            return SecugenFailure::NotSupported;
        case 5:
        case 7:
        case 9:
            return SecugenFailure::RuntimeUnavailable;
        case 6:
        case 51:
        case 56:
            return SecugenFailure::DriverProblem;
        case 55:
            return SecugenFailure::Disconnected;
        default:
            return SecugenFailure::DiscoveryFailed;
    }
}

// `RuntimeMissing` and `Cancelled` are never produced by `classify_sgfpm_code`. The return after
// the switch covers a value outside the enumerators.
std::string_view secugen_failure_message(SecugenFailure failure) {
    switch (failure) {
        case SecugenFailure::RuntimeMissing:
            return "The bundled SecuGen runtime is missing. Reinstall Brelvanta Gym.";
        case SecugenFailure::RuntimeUnavailable:
            return "The approved SecuGen runtime could not be verified or loaded. Repair "
                   "Brelvanta Gym and its Windows prerequisites.";
        case SecugenFailure::DriverProblem:
            return "The SecuGen manufacturer driver is missing or incompatible. Check the exact "
                   "reader's x64 driver.";
        case SecugenFailure::Disconnected:
            return "The SecuGen reader is disconnected. Reconnect it and try again.";
        case SecugenFailure::NotSupported:
            return "This device does not expose the required SecuGen FDx interface.";
        case SecugenFailure::DiscoveryFailed:
            return "SecuGen reader discovery could not be completed. Check its driver and "
                   "reconnect the reader.";
        case SecugenFailure::Cancelled:
            return "Reader detection was cancelled.";
    }
    return "SecuGen reader discovery could not be completed. Check its driver and reconnect the "
           "reader.";
}

// When the running executable cannot be found, `executable` stays unset, and
// `resolve_secugen_runtime_dir` then answers `kInstallUnavailable`.
SecugenPlaces secugen_places() {
    SecugenPlaces places;
    places.system_folder = std::string(kSecugenSystemFolder);
    if (auto executable = platform::running_executable()) {
        places.executable = executable->string();
    }
    return places;
}

// Compares whole path components, not characters: "/opt/app/lib" lies within "/opt/app", but
// "/opt/application" does not, because "application" differs from "app". Equal paths count as
// within.
bool path_lies_within(const std::string& inner, const std::string& outer) {
    const fs::path in(inner);
    const fs::path out(outer);
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i) {
        if (i == in.end() || *i != *o)
            return false;
    }
    return true;
}

std::expected<std::string, std::string> resolve_secugen_runtime_dir(const SecugenPlaces& places) {
    if (!places.executable)
        return std::unexpected(std::string(kInstallUnavailable));
    const fs::path executable(*places.executable);
    if (!executable.is_absolute() || !executable.has_filename())
        return std::unexpected(std::string(kInstallUnavailable));
    // The program's own files: beside the executable when built, lib/<identifier> when installed.
    const fs::path install = platform::program_files_folder(executable);

    fs::path candidate = install;
    for (std::string_view part : kSecugenRuntimeParts)
        candidate /= part;
    struct stat st {};
    // Any `stat` failure, not only a missing folder, selects the system folder. That folder is
    // returned unchecked here; `load_approved_runtime` checks it.
    if (::stat(candidate.c_str(), &st) != 0) {
        if (places.system_folder.empty())
            return std::unexpected(std::string(kSystemFolderUnavailable));
        return places.system_folder;
    }

    // Canonicalized before the walk so the final containment test compares two resolved paths.
    const std::string canonical_install = platform::canonical_path(install.string());
    if (canonical_install.empty())
        return std::unexpected(std::string(kInstallUnverified));

    fs::path walked = install;
    for (std::string_view part : kSecugenRuntimeParts) {
        walked /= part;
        // `lstat` reports a symbolic link as a link, so a link anywhere among the runtime parts
        // fails `S_ISDIR` and gives `kBundledUntrusted` instead of being followed.
        if (::lstat(walked.c_str(), &st) != 0)
            return std::unexpected(std::string(kBundledUnverified));
        if (!S_ISDIR(st.st_mode))
            return std::unexpected(std::string(kBundledUntrusted));
    }

    const std::string canonical_candidate = platform::canonical_path(candidate.string());
    if (canonical_candidate.empty())
        return std::unexpected(std::string(kBundledUnverified));
    // Even with every part a real directory, the canonical result must still lie under the
    // canonical installation folder before it is returned.
    if (!path_lies_within(canonical_candidate, canonical_install))
        return std::unexpected(std::string(kBundledOutside));
    return canonical_candidate;
}

// The first three entries follow the order of `kSecugenLibraryFiles`; the third is the main
// library that `load_secugen_runtime` looks up by name. The other approved libraries are appended
// after them with their digests.
std::vector<platform::ApprovedFile> approved_secugen_files() {
    const SecugenDigests& digests = approved_secugen_digests();
    std::vector<platform::ApprovedFile> files = {
        {kSecugenLibraryFiles[0], digests.sgimage},
        {kSecugenLibraryFiles[1], digests.sgfpamx},
        // The reader families' libraries may call back into the main library.
        {kSecugenLibraryFiles[2], digests.sgfplib, true},
    };
    for (const SecugenApprovedLibrary& other : digests.others)
        files.push_back({other.file_name, other.sha256});
    return files;
}

// True when the owner is neither root nor the given user, or when the group or others may write.
// For example, a folder owned by root with mode 0755 is not shared, but 0775 is. A folder that
// `stat` cannot read gives false, which leaves that case to the loader.
bool runtime_folder_is_shared(const std::string& folder, uid_t uid) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 &&
           ((st.st_uid != 0 && st.st_uid != uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0);
}

std::expected<platform::LoadedLibrarySet, std::string> load_approved_runtime(
    const std::string& runtime_folder, bool system_folder) {
    // Like the web process folder: a folder that others can write to or that another user owns
    // could change between one operation's checks and the next.
    if (runtime_folder_is_shared(runtime_folder, ::geteuid()))
        return std::unexpected(std::string(system_folder ? kLibraryUntrusted : kBundledUntrusted));
    platform::LoadRules rules;
    // Links are followed only in the system folder; the bundled folder was already walked with
    // `lstat`.
    rules.follow_links = system_folder;
    auto libraries = platform::load_approved_set(runtime_folder, approved_secugen_files(), rules);
    // Each loader fault becomes one user sentence through `library_fault_message`.
    if (!libraries)
        return std::unexpected(std::string(library_fault_message(libraries.error())));
    return std::move(*libraries);
}

std::expected<void*, std::string> resolve_sgfpm_entry(const LoadedLibrary& library,
                                                      const char* name) {
    // A null address means the library does not export the entry, and the caller treats that as a
    // missing interface.
    void* address = platform::find_own_symbol(library, name);
    if (address == nullptr)
        return std::unexpected(std::string(kMissingInterface));
    return address;
}

// The source's handle becomes null, so only the new object will close the session. The libraries
// move with the handle.
SecugenRuntime::SecugenRuntime(SecugenRuntime&& other) noexcept
    : libraries_(std::move(other.libraries_)),
      entries_(other.entries_),
      handle_(std::exchange(other.handle_, nullptr)),
      device_(other.device_) {}

SecugenRuntime& SecugenRuntime::operator=(SecugenRuntime&& other) noexcept {
    // The self-check matters: closing first would release the very session and libraries that
    // would then be moved in.
    if (this != &other) {
        // The old session and libraries are closed before being overwritten, so none are left open
        // without an owner.
        close_secugen_runtime(*this);
        libraries_ = std::move(other.libraries_);
        entries_ = other.entries_;
        handle_ = std::exchange(other.handle_, nullptr);
        device_ = other.device_;
    }
    return *this;
}

SecugenRuntime::~SecugenRuntime() {
    close_secugen_runtime(*this);
}

std::vector<std::string> SecugenRuntime::library_load_names() const {
    std::vector<std::string> names;
    // Gives one name per loaded library, in the set's own order.
    for (const auto& library : libraries_.libraries())
        names.push_back(library.load_name());
    return names;
}

const LoadedLibrary* SecugenRuntime::library(std::string_view file_name) const {
    return libraries_.member(file_name);
}

void close_secugen_runtime(SecugenRuntime& runtime) noexcept {
    // The device is closed and the session terminated before the libraries are released, because
    // both entry points live in those libraries.
    if (SgfpmHandle handle = SecugenRuntimeAccess::take_session(runtime)) {
        const SgfpmEntries& entries = runtime.entries();
        entries.close_device(handle);
        entries.terminate(handle);
    }
    SecugenRuntimeAccess::libraries(runtime).release();
    // The device information is cleared so a closed runtime carries no stale device details.
    runtime.device() = SgfpmDeviceInfo{};
}

std::expected<SecugenRuntime, SecugenLoadFailure> load_secugen_runtime(
    const SecugenPlaces& places) {
    auto folder = resolve_secugen_runtime_dir(places);
    if (!folder)
        return load_failure(folder.error());

    // The fallback returns `places.system_folder` unchanged, so string equality marks the
    // system-folder case and chooses its sentences and link rule.
    auto libraries = load_approved_runtime(*folder, *folder == places.system_folder);
    if (!libraries)
        return load_failure(libraries.error());
    // Until the session is adopted, dropping `runtime` releases only the libraries, the last
    // loaded first.
    SecugenRuntime runtime = SecugenRuntimeAccess::make();
    SecugenRuntimeAccess::libraries(runtime) = std::move(*libraries);

    // This relies on the loaded set holding the main library, the third entry of
    // `approved_secugen_files`.
    const LoadedLibrary& main = *runtime.library(kSecugenLibraryFiles[2]);
    SgfpmEntries& e = SecugenRuntimeAccess::entries(runtime);
    // Resolution stops at the first missing name. Entries already filled are discarded with the
    // runtime when the failure is returned.
    if (!resolve_into(main, "SGFPM_Create", e.create) ||
        !resolve_into(main, "SGFPM_Terminate", e.terminate) ||
        !resolve_into(main, "SGFPM_OpenDevice", e.open_device) ||
        !resolve_into(main, "SGFPM_GetDeviceInfo", e.get_device_info) ||
        !resolve_into(main, "SGFPM_GetImageEx", e.get_image_ex) ||
        !resolve_into(main, "SGFPM_GetImageQuality", e.get_image_quality) ||
        !resolve_into(main, "SGFPM_CreateTemplate", e.create_template) ||
        !resolve_into(main, "SGFPM_MatchTemplate", e.match_template) ||
        !resolve_into(main, "SGFPM_CloseDevice", e.close_device) ||
        !resolve_into(main, "SGFPM_Init", e.init) ||
        !resolve_into(main, "SGFPM_SetTemplateFormat", e.set_template_format) ||
        !resolve_into(main, "SGFPM_GetMaxTemplateSize", e.get_max_template_size)) {
        return load_failure(kMissingInterface);
    }

    SgfpmHandle handle = nullptr;
    // A handle created before a failure code is not yet owned by `runtime`, so it is terminated
    // here directly.
    if (std::uint32_t code = sgfpm_code(e.create(&handle)); code != 0) {
        if (handle != nullptr)
            e.terminate(handle);
        return code_failure(code);
    }
    // A success code with a null handle is still refused; a null session would make every later
    // call invalid.
    if (handle == nullptr)
        return load_failure(kInvalidSession);
    // From here dropping `runtime` closes the session too.
    SecugenRuntimeAccess::adopt_session(runtime, handle);

    // From here an early return drops `runtime`, and its destructor closes the device and
    // terminates the adopted session.
    if (std::uint32_t code = sgfpm_code(e.init(handle, kSgfpmAutoDevice)); code != 0)
        return code_failure(code);
    if (std::uint32_t code = sgfpm_code(e.set_template_format(handle, kSgfpmTemplateFormat));
        code != 0) {
        return code_failure(code);
    }
    SgfpmDword template_size = 0;
    if (std::uint32_t code = sgfpm_code(e.get_max_template_size(handle, &template_size));
        code != 0) {
        return code_failure(code);
    }
    // A maximum template size other than `kSecugenTemplateSize` is refused, so only a runtime
    // whose templates match the expected size gets through.
    if (template_size != kSecugenTemplateSize)
        return load_failure(kUnsupportedTemplate);
    return runtime;
}

// Uses the places of the running program; tests can pass their own places to the other overload.
std::expected<SecugenRuntime, SecugenLoadFailure> load_secugen_runtime() {
    return load_secugen_runtime(secugen_places());
}

Poisonable<SecugenRuntimeLockState>& secugen_runtime_lock() {
    // A function-local static, so every caller shares this one lock state, and the language makes
    // its first initialization thread-safe.
    static Poisonable<SecugenRuntimeLockState> lock;
    return lock;
}

}  // namespace bv::readers
