// The folders glibc searches below each folder of its lists on this processor
// (library_loader_parts.hpp). glibc 2.36 first tries glibc-hwcaps/<level> for each
// x86-64 level the processor has, then every combination of the legacy names: the capability
// bits it counts, the platform it holds, and tls. The platform is the one the kernel hands the
// program (AT_PLATFORM: x86_64 on every x86-64 processor), except that on an Intel processor glibc
// replaces it with haswell or xeon_phi when the processor has what those names stand for. So the
// names are read from what glibc itself holds in this process (its capability bits through
// getauxval, its view of the processor's features through <sys/platform/x86.h>, tunables
// included), and glibc's rules are applied to them; where a name rests on a rule that might not
// be glibc's, it is judged all the same, marked as one glibc may search.
#include <sys/auxv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
// glibc's header is written for C: its functions give a _Bool, which not every C++ compiler knows.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif

#include "platform/loader/library_loader_parts.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

// Every combination of `names` (glibc's order: the capabilities, lowest bit first, then the
// platform, then tls) as a folder, the names of the later ones first in its path, in glibc's
// order: the combinations taken as numbers, the greatest first.
std::vector<std::string> combinations(const std::vector<std::string>& names) {
    std::vector<std::string> folders;
    const std::size_t count = names.size();
    for (std::size_t mask = std::size_t{1} << count; mask-- > 1;) {
        fs::path folder;
        for (std::size_t i = count; i-- > 0;) {
            if ((mask & (std::size_t{1} << i)) != 0)
                folder /= names[i];
        }
        folders.push_back(folder.string());
    }
    return folders;
}

// A folder reached by several combinations is surely searched when one of them surely is.
void add(std::vector<Subfolder>& list, const std::string& path, bool surely) {
    for (Subfolder& known : list) {
        if (known.path == path) {
            known.surely = known.surely || surely;
            return;
        }
    }
    list.push_back({path, surely});
}

// Whether the program started under a capability mask, which glibc reads at start-up from the
// tunable or its older variable (any mention counts: the mask is only a reason for doubt).
bool capability_mask_given() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv("LD_HWCAP_MASK") != nullptr ||
           (tunables != nullptr && std::strstr(tunables, "glibc.cpu.hwcap_mask") != nullptr);
}

// Whether the program was started through the dynamic linker (`ld.so program`): the kernel then
// started the dynamic linker as the program, with no interpreter of its own.
bool started_through_dynamic_linker() {
    return ::getauxval(AT_BASE) == 0;
}

// The program's command line, as the kernel keeps it: started through the dynamic linker, that is
// the dynamic linker's path, its options and the program's. None when it cannot be read.
std::optional<std::vector<std::string>> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(in, argument, '\0');)
        arguments.push_back(std::move(argument));
    if (in.bad() || arguments.empty())
        return std::nullopt;
    return arguments;
}

std::string kernel_platform() {
    const auto* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
    return platform != nullptr ? std::string(platform) : std::string();
}

#if defined(__x86_64__)

bool intel_processor() {
    unsigned int highest = 0;
    unsigned int vendor[3] = {};
    if (__get_cpuid(0, &highest, &vendor[0], &vendor[2], &vendor[1]) == 0)
        return false;
    return std::memcmp(vendor, "GenuineIntel", sizeof vendor) == 0;
}

// The x86-64 levels, as glibc counts them from the features it holds as usable.
std::vector<std::pair<std::string, bool>> x86_64_levels() {
    const bool v2 = CPU_FEATURE_ACTIVE(CMPXCHG16B) && CPU_FEATURE_ACTIVE(LAHF64_SAHF64) &&
                    CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(SSE3) &&
                    CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1) &&
                    CPU_FEATURE_ACTIVE(SSE4_2);
    const bool v3 =
        v2 && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) &&
        CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(F16C) && CPU_FEATURE_ACTIVE(FMA) &&
        CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE) && CPU_FEATURE_ACTIVE(OSXSAVE);
    const bool v4 = v3 && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                    CPU_FEATURE_ACTIVE(AVX512CD) && CPU_FEATURE_ACTIVE(AVX512DQ) &&
                    CPU_FEATURE_ACTIVE(AVX512VL);
    return {{"glibc-hwcaps/x86-64-v4", v4},
            {"glibc-hwcaps/x86-64-v3", v3},
            {"glibc-hwcaps/x86-64-v2", v2}};
}

// The platform glibc puts in place of the kernel's on an Intel processor; empty when it keeps the
// kernel's.
std::string intel_platform() {
    if (CPU_FEATURE_ACTIVE(AVX512CD) && CPU_FEATURE_ACTIVE(AVX512ER) &&
        CPU_FEATURE_ACTIVE(AVX512PF)) {
        return "xeon_phi";
    }
    if (CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(BMI1) &&
        CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE) &&
        CPU_FEATURE_ACTIVE(POPCNT)) {
        return "haswell";
    }
    return {};
}

#endif

struct Judged {
    std::mutex mutex;
    std::optional<SearchedHardware> as;
};

Judged& judged() {
    static Judged judged;
    return judged;
}

}  // namespace

SearchedHardware this_processor() {
    SearchedHardware hardware;
    hardware.platform = kernel_platform();
    hardware.levels_surely = !started_through_dynamic_linker();
    if (started_through_dynamic_linker()) {
        const auto arguments = command_line();
        hardware.prepended = arguments ? std::optional(hwcaps_prepended(*arguments)) : std::nullopt;
    }
    hardware.capabilities_surely = !capability_mask_given();
#if defined(__x86_64__)
    hardware.levels = x86_64_levels();
    // On x86-64, glibc answers AT_HWCAP with its own bits, named in this order; it counts those
    // its mask lets through (by default all of them).
    const unsigned long bits = ::getauxval(AT_HWCAP);
    const char* const names[] = {"sse2", "x86_64", "avx512_1"};
    for (std::size_t bit = 0; bit < std::size(names); ++bit) {
        if ((bits & (1UL << bit)) != 0)
            hardware.capabilities.emplace_back(names[bit]);
    }
    if (intel_processor()) {
        if (std::string replaced = intel_platform();
            !replaced.empty() && replaced != hardware.platform) {
            hardware.other_platform = std::exchange(hardware.platform, replaced);
        }
    }
#endif
    return hardware;
}

std::vector<std::string> hwcaps_prepended(const std::vector<std::string>& arguments) {
    // The dynamic linker's options, as it reads them: those that take a value, and those that do
    // not; anything else (the program) ends them, and so does an option it does not know, after
    // which it starts nothing.
    static constexpr std::string_view with_value[] = {
        "--library-path",         "--inhibit-rpath",    "--audit", "--preload", "--argv0",
        "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
    static constexpr std::string_view alone[] = {
        "--list", "--verify", "--inhibit-cache", "--list-tunables", "--list-diagnostics",
        "--help", "--version"};
    std::vector<std::string> names;
    for (std::size_t i = 1; i < arguments.size();) {
        const std::string& option = arguments[i];
        if (std::find(std::begin(alone), std::end(alone), option) != std::end(alone)) {
            ++i;
            continue;
        }
        // An option with its value only when something follows the value: the program.
        if (i + 2 >= arguments.size() || std::find(std::begin(with_value), std::end(with_value),
                                                   option) == std::end(with_value)) {
            break;
        }
        // glibc keeps the list of the last such option only.
        if (option == "--glibc-hwcaps-prepend") {
            names.clear();
            std::string_view list = arguments[i + 1];
            while (!list.empty()) {
                const std::size_t end = std::min(list.find(':'), list.size());
                if (end > 0)
                    names.emplace_back(list.substr(0, end));
                list.remove_prefix(std::min(end + 1, list.size()));
            }
        }
        i += 2;
    }
    return names;
}

std::vector<Subfolder> searched_subfolders(const SearchedHardware& hardware) {
    std::vector<Subfolder> list;
    // glibc searches the names it was given first, as given: each is a folder below glibc-hwcaps
    // wherever it leads ("evil/deep", "../../u").
    if (hardware.prepended) {
        for (const std::string& name : *hardware.prepended)
            add(list, "glibc-hwcaps/" + name, true);
    }
    for (const auto& [level, counted] : hardware.levels) {
        if (counted)
            add(list, level, hardware.levels_surely);
    }
    // Each combination, and whether it holds a capability name (which a mask may leave out).
    const auto legacy = [&](const std::string& platform) {
        std::vector<std::string> names = hardware.capabilities;
        if (!platform.empty())
            names.push_back(platform);
        names.emplace_back("tls");
        std::vector<std::pair<std::string, bool>> folders;
        const std::vector<std::string> all = combinations(names);
        for (std::size_t i = 0; i < all.size(); ++i) {
            // combinations() gives the masks from the greatest down; the capabilities are the
            // lowest bits.
            const std::size_t mask = (std::size_t{1} << names.size()) - 1 - i;
            const std::size_t capability_bits =
                (std::size_t{1} << hardware.capabilities.size()) - 1;
            folders.emplace_back(all[i], (mask & capability_bits) != 0);
        }
        return folders;
    };
    for (const auto& [folder, with_capability] : legacy(hardware.platform))
        add(list, folder, !with_capability || hardware.capabilities_surely);
    if (!hardware.other_platform.empty()) {
        for (const auto& [folder, with_capability] : legacy(hardware.other_platform))
            add(list, folder, false);
    }
    for (const auto& [level, counted] : hardware.levels) {
        if (!counted)
            add(list, level, false);
    }
    return list;
}

namespace {

// The hardware judged: this processor as glibc holds it, unless judge_as says otherwise.
SearchedHardware judged_hardware() {
    static const SearchedHardware here = this_processor();
    Judged& state = judged();
    std::lock_guard lock(state.mutex);
    return state.as ? *state.as : here;
}

}  // namespace

std::vector<Subfolder> searched_subfolders() {
    return searched_subfolders(judged_hardware());
}

std::optional<std::vector<std::string>> given_subfolders() {
    const SearchedHardware hardware = judged_hardware();
    if (!hardware.prepended)
        return std::nullopt;
    std::vector<std::string> below;
    for (const std::string& name : *hardware.prepended)
        below.push_back("glibc-hwcaps/" + name);
    return below;
}

std::optional<std::vector<Subfolder>> searched_subfolders_below(const std::string& folder) {
    const SearchedHardware hardware = judged_hardware();
    if (!hardware.prepended)
        return std::nullopt;
    std::vector<Subfolder> list = searched_subfolders(hardware);
    // Below glibc-hwcaps, glibc searches a folder of each name it holds, and nothing else there:
    // the levels and the names it was given at start, judged above wherever they lead. Those
    // present are judged too whatever their names, as glibc may search them; one not present could
    // be made only by whoever may change glibc-hwcaps, which the levels judge on the way. (A file
    // there holds nothing glibc could find.)
    std::error_code error;
    std::vector<std::string> present;
    fs::directory_iterator it(fs::path(folder) / "glibc-hwcaps", error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            return list;
        return std::nullopt;
    }
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        const fs::file_type type = it->symlink_status(error).type();
        if (error)
            return std::nullopt;
        if (type == fs::file_type::directory || type == fs::file_type::symlink)
            present.push_back("glibc-hwcaps/" + it->path().filename().string());
    }
    if (error)
        return std::nullopt;
    std::sort(present.begin(), present.end());
    for (const std::string& below : present) {
        if (std::none_of(list.begin(), list.end(),
                         [&](const Subfolder& known) { return known.path == below; })) {
            list.push_back({below, false});
        }
    }
    return list;
}

void judge_as(std::optional<SearchedHardware> hardware) {
    Judged& state = judged();
    std::lock_guard lock(state.mutex);
    state.as = std::move(hardware);
}

}  // namespace bv::platform::loader
