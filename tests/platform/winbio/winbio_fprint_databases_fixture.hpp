// The framework port's private databases under test: storage seams that fail one record file as a
// list owned by another user or a failing disk would, and the steps the tests of the databases
// share. Against libfprint's virtual sensor with storage (winbio_fprint_port_fixture.hpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "winbio_fprint_port_fixture.hpp"

namespace bv::platform::test_fprint {

inline constexpr std::string_view kListKey = "biometric-databases";

// The file name whose opening or reading the seams below fail; empty: none. (A seam holds plain
// functions.)
inline std::string failing_file;

inline bool names_failing_file(std::string_view name) {
    return !failing_file.empty() && name == failing_file;
}

// As a list left owned by root by one run under sudo: this user may not open it (a seam, so that
// it holds for root too).
inline int refused_open(int dir, const char* name, int flags) {
    if (names_failing_file(name)) {
        errno = EACCES;
        return -1;
    }
    return core::open_record_file(dir, name, flags);
}

// As a failing disk under the list.
inline ssize_t failing_read(int fd, void* data, std::size_t size) {
    std::error_code error;
    const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (!error && names_failing_file(opened.filename().string())) {
        errno = EIO;
        return -1;
    }
    return ::read(fd, data, size);
}

// A full disk.
inline ssize_t full_write(int, const void*, std::size_t) {
    errno = ENOSPC;
    return -1;
}

class FprintDatabasesTest : public FprintPortTest {
  protected:
    std::filesystem::path record_file(std::string_view key) const {
        return core::protected_record_path(folder, key);
    }

    std::filesystem::path database_file(const WinBioGuid& id) const {
        return record_file("biometric-database:" + uuid_from_guid(id).to_string());
    }

    static std::string file_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Seals `text` as the list's record, as a program that writes other lists would.
    void save_list_text(const std::string& text) {
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_text(*held, *credentials, kListKey, text));
    }

    std::optional<records::BiometricDatabaseList> stored_list() {
        auto held = core::lock_storage(desktop->protected_folder);
        EXPECT_TRUE(held);
        auto loaded = core::load_protected_record(
            *held, *credentials, kListKey,
            [](std::string_view text) { return records::read_biometric_database_list_text(text); });
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::nullopt;
    }

    // Deletes `id` from the database `in`.
    HResult delete_in(const WinBioGuid& in, const Uuid& id) {
        database = in;
        return delete_template(id);
    }

    // The names in the protected folder that end in `ending`.
    std::vector<std::string> names_ending(std::string_view ending) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().ends_with(ending))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // A fresh folder, key and port (as after a restart), with a fresh host.
    void start_afresh(const std::string& name) {
        folder = root.path() / ("protected-" + name);
        credentials = std::make_shared<test::FakeCredentialStore>();
        ASSERT_TRUE(core::prepare_protected_folder(folder));
        connect(core::StorageIo{});
        end_host();
    }

    // Enrolls finger 2 of `name` in a session of its own while the sensor refuses it as a finger
    // it holds (one touch), lists its prints and finds which one the finger is: a touch of each of
    // `others` first, then of `name`. The virtual sensor takes a command only in the step that
    // uses it (a touch told while it lists is lost, and one told as a step ends may end the host),
    // so each is told once the step before has surely ended: the listing waits for a CONT (or
    // half a second).
    Enrollment enroll_refused_then_found(const std::string& name,
                                         const std::vector<std::string>& others = {}) {
        const auto handle = open();
        auto running =
            std::async(std::launch::async, [this, handle] { return enroll(handle, 2, {}); });
        (void)tell("SCAN " + finger_id(name));
        for (const std::string& touch : others)
            look_up(touch);
        look_up(name);
        auto e = running.get();
        close(handle);
        return e;
    }

    // One look-up: the sensor lists its prints, then the finger `name` touches it.
    void look_up(const std::string& name) {
        std::this_thread::sleep_for(200ms);
        (void)tell("CONT listed");
        std::this_thread::sleep_for(200ms);
        (void)tell("SCAN " + finger_id(name));
    }
};

}  // namespace bv::platform::test_fprint
