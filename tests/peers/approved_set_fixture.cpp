#include "approved_set_fixture.hpp"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "namespace_root.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace bv::test {

namespace fs = std::filesystem;
using platform::LoadedLibrary;

std::vector<std::uint8_t> read_file_bytes(const fs::path& path) {
    // A file that cannot be opened reads as an empty vector, because the two stream iterators then
    // compare equal at once.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // Truncation replaces any earlier content; a file that cannot be opened is left unwritten
    // without a report.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string sha256_text(const std::vector<std::uint8_t>& bytes) {
    return hex_lower(sha256(bytes));
}

bool loaded_under(const std::string& name) {
    // With RTLD_NOLOAD a handle comes back only for an object already loaded, and it still counts
    // a reference, hence the dlclose.
    void* probe = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (probe != nullptr)
        ::dlclose(probe);
    return probe != nullptr;
}

bool real_root() {
    return ::geteuid() == 0 && !in_namespace_root();
}

bool dlopen_is_glibcs() {
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr)
        return false;
    // libc's own dlopen is compared with the first one in the global search order; they differ
    // when another runtime interposes its own.
    const bool glibcs = ::dlsym(libc, "dlopen") == ::dlsym(RTLD_DEFAULT, "dlopen");
    ::dlclose(libc);
    return glibcs;
}

std::optional<fs::path> roots_own_folder() {
    // The test program's folder is tried first; /run is taken only when folder_refusal refuses
    // that folder.
    for (const fs::path& candidate :
         {fs::read_symlink("/proc/self/exe").parent_path(), fs::path("/run")}) {
        if (!platform::loader::folder_refusal(candidate.string()))
            return candidate;
    }
    return std::nullopt;
}

fs::path shape_file(const char* shape, const char* file) {
    return fs::read_symlink("/proc/self/exe").parent_path() / "secugen-shapes" / shape / file;
}

void open_a_reader_through(const platform::LoadedLibrarySet& set, SecugenStandIn& standin) {
    const LoadedLibrary& main = *set.member("libsgfplib.so");
    using Create = SgfpmDword (*)(SgfpmHandle*);
    using WithIndex = SgfpmDword (*)(SgfpmHandle, SgfpmDword);
    using Plain = SgfpmDword (*)(SgfpmHandle);
    const auto create = reinterpret_cast<Create>(find_own_symbol(main, "SGFPM_Create"));
    const auto open = reinterpret_cast<WithIndex>(find_own_symbol(main, "SGFPM_OpenDevice"));
    const auto close = reinterpret_cast<Plain>(find_own_symbol(main, "SGFPM_CloseDevice"));
    const auto terminate = reinterpret_cast<Plain>(find_own_symbol(main, "SGFPM_Terminate"));
    // ASSERT_TRUE returns from this void function on failure, so a null entry point is never
    // called.
    ASSERT_TRUE(create && open && close && terminate);
    standin.attach(0, StandInReader{});
    SgfpmHandle handle = nullptr;
    ASSERT_EQ(create(&handle), 0u);
    EXPECT_EQ(open(handle, 0), 0u) << "the family's library did not open";
    EXPECT_EQ(close(handle), 0u);
    EXPECT_EQ(terminate(handle), 0u);
    // Both checks are needed: the planted copy must not be loaded now, and no recorded load may
    // ever have named it.
    EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_PLANTED));
    for (const auto& e : standin.calls(SGFAKE_LIBRARY_LOADED))
        EXPECT_NE(e.library, SGFAKE_PLANTED) << "a planted copy was loaded";
}

std::expected<platform::LoadedLibrarySet, platform::LibraryFault> ApprovedSetTest::load_one(
    std::string_view name, const std::string& digest, const platform::LoadRules& rules) {
    // The third field is false here; StandinApproval sets it only for libsgfplib.so.
    const platform::ApprovedFile file{name, digest, false};
    return platform::load_approved_set(dir_, std::span(&file, 1), rules);
}

std::string ApprovedSetTest::digest_in_folder(std::string_view name) const {
    return sha256_text(read_file_bytes(folder_.path() / name));
}

StandinApproval::StandinApproval(const std::filesystem::path& folder,
                                 std::vector<std::string> names)
    : names_(std::move(names)) {
    for (const auto& name : names_)
        digests_.push_back(sha256_text(read_file_bytes(folder / name)));
    // Entries are built only once digests_ is complete, so no later push_back can move the strings
    // they refer to.
    for (std::size_t i = 0; i < names_.size(); ++i)
        files_.push_back({names_[i], digests_[i], names_[i] == "libsgfplib.so"});
}

std::vector<platform::ApprovedFile> ApprovedSetTest::standin_set(std::vector<std::string> names) {
    // emplace destroys the previous approval, so a list from an earlier call then refers to freed
    // strings.
    return approval_.emplace(folder_.path(), std::move(names)).files();
}

void MembersOpensByNameTest::SetUp() {
    copy_standins(folder_.path());
    // overwrite_existing replaces any file of that name already in the folder.
    fs::copy_file(shape_file("family-unnamed", "libsgfdu03.so"), folder_.path() / "libsgfdu03.so",
                  fs::copy_options::overwrite_existing);
}

void MembersOpensByNameTest::use_main(const char* shape) {
    fs::copy_file(shape_file(shape, "libsgfplib.so"), folder_.path() / "libsgfplib.so",
                  fs::copy_options::overwrite_existing);
}

void MembersOpensByNameTest::load_and_open() {
    auto loaded = platform::load_approved_set(dir_, standin_set(standin_file_names()));
    // The fault's enumerator value is streamed as a number in the failure message.
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    open_a_reader_through(*loaded, standin_);
}

}  // namespace bv::test
