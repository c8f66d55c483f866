#include "secugen_standin.hpp"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "private_mounts.hpp"
#include "readers/secugen_runtime.hpp"

namespace bv::test {
namespace {

namespace fs = std::filesystem;

// Writes sizeof(SgfpmDword) bytes, lowest byte first: 0x1234 becomes 34 12 and then zero bytes.
void put_dword(std::uint8_t* p, SgfpmDword v) {
    for (std::size_t i = 0; i < sizeof v; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The context is the FakeClock bound at construction, so that clock must outlive the binding;
// sgfake_reset in the destructor removes it.
std::int64_t clock_now(void* context) {
    return static_cast<FakeClock*>(context)->monotonic().count();
}

void clock_advance(void* context, std::int64_t ns) {
    static_cast<FakeClock*>(context)->advance(std::chrono::nanoseconds(ns));
}

// The context points at hook_. An empty std::function is skipped, so a logged call with no test
// hook does nothing.
void run_hook(void* context, const sgfake_entry* entry) {
    auto* hook = static_cast<std::function<void(const sgfake_entry&)>*>(context);
    if (*hook)
        (*hook)(*entry);
}

}  // namespace

// The record starts zeroed, so unset fields and the unused part of the serial read as 0. At most
// 16 serial bytes are copied, filling offsets 8 to 23.
SecugenRecord secugen_device_record(const StandInReader& reader) {
    SecugenRecord record{};
    put_dword(record.data(), reader.device_id);
    std::memcpy(record.data() + SGFAKE_RECORD_SERIAL, reader.serial.data(),
                std::min<std::size_t>(reader.serial.size(), 16));
    put_dword(record.data() + SGFAKE_RECORD_WIDTH, reader.width);
    put_dword(record.data() + SGFAKE_RECORD_HEIGHT, reader.height);
    put_dword(record.data() + SGFAKE_RECORD_DPI, reader.dpi);
    return record;
}

SecugenStandIn::SecugenStandIn() {
    sgfake_reset();
}

// Delegating first matters: the base constructor's sgfake_reset would drop a clock bound before
// it.
SecugenStandIn::SecugenStandIn(FakeClock& clock) : SecugenStandIn() {
    sgfake_set_clock(&clock_now, &clock_advance, &clock);
}

SecugenStandIn::~SecugenStandIn() {
    sgfake_reset();
}

void SecugenStandIn::attach(std::uint32_t index, const SecugenRecord& record) {
    sgfake_attach_device(index, record.data());
}

void SecugenStandIn::attach(std::uint32_t index, const StandInReader& reader) {
    attach(index, secugen_device_record(reader));
}

void SecugenStandIn::detach(std::uint32_t index) {
    sgfake_detach_device(index);
}

void SecugenStandIn::push_code(sgfake_call call, SgfpmDword code) {
    sgfake_push_code(call, code);
}

void SecugenStandIn::set_code(sgfake_call call, SgfpmDword code) {
    sgfake_set_code(call, code);
}

void SecugenStandIn::set_create_handle(sgfake_create_handle mode) {
    sgfake_set_create_handle(mode);
}

void SecugenStandIn::set_max_template_size(SgfpmDword size) {
    sgfake_set_max_template_size(size);
}

void SecugenStandIn::add_touch(std::chrono::nanoseconds at, std::string_view label,
                               SgfpmDword quality) {
    sgfake_add_touch(at.count(), std::string(label).c_str(), quality);
}

void SecugenStandIn::add_match_rule(std::string_view first, std::string_view second,
                                    SgfpmDword flag) {
    sgfake_add_match_rule(std::string(first).c_str(), std::string(second).c_str(), flag);
}

// Clearing the library's hook first keeps newly logged calls from reaching hook_ while it is being
// replaced.
void SecugenStandIn::on_call(std::function<void(const sgfake_entry&)> hook) {
    sgfake_set_call_hook(nullptr, nullptr);
    hook_ = std::move(hook);
    sgfake_set_call_hook(&run_hook, &hook_);
}

std::vector<sgfake_entry> SecugenStandIn::log() const {
    std::vector<sgfake_entry> entries;
    sgfake_entry entry{};
    // Reads from index 0 up to the first index that has no entry.
    for (std::size_t i = 0; sgfake_log_entry(i, &entry) != 0; ++i)
        entries.push_back(entry);
    return entries;
}

std::vector<sgfake_entry> SecugenStandIn::calls(sgfake_call call) const {
    std::vector<sgfake_entry> entries = log();
    // Keeps only entries of this call kind, in logged order.
    std::erase_if(entries, [call](const sgfake_entry& e) { return e.call != call; });
    return entries;
}

std::vector<std::uint8_t> SecugenStandIn::template_for(std::string_view label) {
    std::vector<std::uint8_t> bytes(SGFAKE_TEMPLATE_BYTES);
    sgfake_make_template(std::string(label).c_str(), bytes.data());
    return bytes;
}

bool SecugenStandIn::loaded(sgfake_library library) {
    return sgfake_library_loaded(library) != 0;
}

fs::path standin_runtime_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "resources" / "secugen" / "4.21" /
           "x64";
}

fs::path planted_standin_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "secugen-planted";
}

int run_self_with_planted_search_path(const std::string& gtest_filter, const std::string& name,
                                      const std::string& value) {
    // The planted folder lies in the build's folder, wherever the clone sits: where it can, the
    // child makes the way to it (and to the test program's folder, and to the folder `value`
    // names, when it names one) root's alone in a mount namespace of its own.
    const fs::path planted = planted_standin_folder();
    // Besides the planted folder, the child also needs the test program's folder so it can start
    // itself.
    std::vector<fs::path> needed = {planted, fs::read_symlink("/proc/self/exe").parent_path()};
    if (fs::path(value).is_absolute()) {
        std::error_code error;
        fs::path folder = value;
        // Walks up to the nearest folder that exists. The loop ends at "/" because its parent is
        // itself. For example, "/tmp/x/y" where only /tmp exists gives /tmp.
        while (!fs::is_directory(folder, error) && folder != folder.parent_path())
            folder = folder.parent_path();
        // "/" itself is not added to the list.
        if (folder != "/")
            needed.push_back(folder);
    }
    // Where a private mount namespace cannot be used, the child runs with the planted folder as a
    // plain search path.
    if (roots_alone_unavailable(needed))
        return run_self_with_search_path(gtest_filter, planted.string(), name, value);
    std::string folders;
    // The list is joined with colons, e.g. "/b/secugen-planted:/b".
    for (const fs::path& folder : needed)
        folders += (folders.empty() ? "" : ":") + folder.string();
    return run_self_with(
        gtest_filter,
        {{"LD_LIBRARY_PATH", planted.string()}, {name, value}, {kRootsAloneFolders, folders}},
        private_mounts_launcher());
}

int run_self_with_search_path(const std::string& gtest_filter, const std::string& search_path,
                              const std::string& name, const std::string& value) {
    return run_self_with(gtest_filter, {{"LD_LIBRARY_PATH", search_path}, {name, value}});
}

int run_self_with(const std::string& gtest_filter,
                  const std::vector<std::pair<std::string, std::string>>& variables,
                  const std::vector<std::string>& launcher) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + gtest_filter;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : variables)
        env_text.push_back(name + "=" + value);
    // Inherited entries are copied except those the given variables override, any LD_LIBRARY_PATH
    // and any GTEST_ variable. This way the child's search path and test selection come only from
    // this call.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const bool replaced = std::any_of(variables.begin(), variables.end(), [&](const auto& v) {
            return entry.starts_with(v.first + "=");
        });
        if (!replaced && !entry.starts_with("LD_LIBRARY_PATH=") && !entry.starts_with("GTEST_"))
            env_text.emplace_back(entry);
    }
    std::vector<char*> env;
    for (auto& text : env_text)
        env.push_back(text.data());
    env.push_back(nullptr);
    // Launcher words come first. posix_spawn does no PATH search, so argv.front() must be a path:
    // the launcher's program, or self when the launcher is empty.
    std::vector<std::string> command = launcher;
    command.push_back(self);
    command.push_back(filter);
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, argv.front(), nullptr, nullptr, argv.data(), env.data()) != 0)
        return -1;
    int status = 0;
    // Waiting resumes after a signal interrupts it. Any other failure answers -1.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal also answers -1, the same as a spawn failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string dynamic_linker_path() {
    // RTLD_NOLOAD only returns a handle if the linker is already loaded. The dlclose below
    // balances the reference this takes.
    void* linker = ::dlopen(LD_SO, RTLD_LAZY | RTLD_NOLOAD);
    link_map* map = nullptr;
    std::string path;
    if (linker != nullptr && ::dlinfo(linker, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr)
        path = map->l_name;
    if (linker != nullptr)
        ::dlclose(linker);
    return path;
}

// Combines the runtime's fixed library files with the file name of each other approved digest.
std::vector<std::string> standin_file_names() {
    std::vector<std::string> names(readers::kSecugenLibraryFiles.begin(),
                                   readers::kSecugenLibraryFiles.end());
    for (const auto& other : readers::approved_secugen_digests().others)
        names.emplace_back(other.file_name);
    return names;
}

void copy_standins(const fs::path& folder) {
    fs::create_directories(folder);
    // The program refuses a runtime folder that others may write to, whatever the umask made.
    fs::permissions(folder, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Files copied earlier into the folder are overwritten.
    for (const std::string& name : standin_file_names()) {
        fs::copy_file(standin_runtime_folder() / name, folder / name,
                      fs::copy_options::overwrite_existing);
    }
}

}  // namespace bv::test
