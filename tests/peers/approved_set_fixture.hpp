// What the tests of the approved-set loader share (tests/platform/loader/library_*_test.cpp): a
// test's own folder holding copies of the stand-in SecuGen runtime, sets of it with their digests,
// the other shapes of the vendor's files that the build makes, and a reader opened through a
// loaded runtime as the program opens one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loader/library_loader.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::test {

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The SHA-256 of the bytes, as the loader writes it (64 lower-case hex digits).
std::string sha256_text(const std::vector<std::uint8_t>& bytes);

// Whether an object of that name is loaded (a probe that loads nothing).
bool loaded_under(const std::string& name);

// Whether this is real root (not root of a user namespace of its own).
bool real_root();

// Whether the dlopen that code of the process finds is glibc's own. A sanitizer's runtime puts its
// own in front, and glibc then takes that runtime for the caller of every open by name: the
// searches are no longer those of the libraries that asked.
bool dlopen_is_glibcs();

// A folder that only real root can change, to make the test's own root folders in: the test
// program's folder or /run; none when neither is one.
std::optional<std::filesystem::path> roots_own_folder();

// The other shapes of the vendor's files that the build makes beside the stand-ins
// (secugen/standins.cmake).
std::filesystem::path shape_file(const char* shape, const char* file);

// Opens and closes a reader through the main library's own entry points, as the program does: the
// main library opens the family's library by name. Fails when a planted copy was ever loaded.
void open_a_reader_through(const platform::LoadedLibrarySet& set, SecugenStandIn& standin);

// The stand-in runtime's members of those names as they lie in `folder`, with their digests; the
// family libraries may call back into the main library. The approved list views the names and
// digests held here.
class StandinApproval {
  public:
    explicit StandinApproval(const std::filesystem::path& folder,
                             std::vector<std::string> names = standin_file_names());
    StandinApproval(const StandinApproval&) = delete;
    StandinApproval& operator=(const StandinApproval&) = delete;

    const std::vector<platform::ApprovedFile>& files() const noexcept { return files_; }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> digests_;
    std::vector<platform::ApprovedFile> files_;
};

// A test with a folder of its own and the stand-in runtime's control script.
class ApprovedSetTest : public ::testing::Test {
  protected:
    TempFolder folder_{"bv-loader"};
    SecugenStandIn standin_;
    const std::string dir_ = folder_.path().string();

    // One library, loaded as a set of its own (nothing asks for it by name).
    std::expected<platform::LoadedLibrarySet, platform::LibraryFault> load_one(
        std::string_view name, const std::string& digest, const platform::LoadRules& rules = {});

    std::string digest_in_folder(std::string_view name) const;

    // The members of that name as they lie in the test's folder, with their digests; the family
    // libraries may call back into the main library. Valid until the next call.
    std::vector<platform::ApprovedFile> standin_set(std::vector<std::string> names);

  private:
    std::optional<StandinApproval> approval_;
};

// The stand-in set in the test's folder with a family library that carries no SONAME and calls
// back into the main library: only the loader's answer to the main library's open by name can
// give it.
class MembersOpensByNameTest : public ApprovedSetTest {
  protected:
    void SetUp() override;
    // The main library of that shape in place of the stand-in's.
    void use_main(const char* shape);
    void load_and_open();
};

}  // namespace bv::test
