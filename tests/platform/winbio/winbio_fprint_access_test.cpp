// A reader the user may not open, through the biometric framework driver over the framework
// port and the shipped reader host. libfprint's virtual sensor makes its socket when the device
// is opened, so a socket folder the user cannot write refuses the open with a permission error,
// as a reader node of root's does. An ordinary user runs the test as itself. Root may write
// everywhere, so under root the test runs as the user "nobody" (for the rest of the process,
// hence a program of its own), from a copy of this program and the host in a folder every user
// may enter: the build folder may lie in a home folder others cannot enter (Debian makes them
// 0700), and the host is found next to the running program.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/glib_main_thread.hpp"
#include "peers/temp_folder.hpp"
#include "peers/usb_test_bed.hpp"
#include "platform/program_files.hpp"
#include "platform/winbio/winbio_fprint.hpp"
#include "readers/wbf.hpp"
#include "util/uuid.hpp"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;

// The first 24 bits of SHA-256("virtual_device_storage") are 6b af 9e; the first device of a
// driver ends in 01.
constexpr WinBioUnitId kVirtualUnit = 0x6BAF9E01;
constexpr auto kPatience = 10s;

using Answer = std::expected<records::EnrollmentResult, std::string>;

// Sends one command to the sensor once it listens (its device is open).
bool tell(const std::filesystem::path& socket, const std::string& command) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const bool sent =
                ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
            ::shutdown(fd, SHUT_WR);
            char answer[256];
            while (::read(fd, answer, sizeof answer) > 0) {
            }
            ::close(fd);
            return sent;
        }
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Set in the copy's environment: the copy is the one that drops to "nobody".
constexpr const char* kCopyMark = "BV_FPRINT_ACCESS_COPY";

// Runs this one test in a copy of this program next to a copy of the reader host, both root's
// and in a fresh folder of root's that others may enter and not change; the copy's exit status.
int run_test_from_reachable_copy() {
    const auto executable = running_executable();
    if (!executable)
        return -1;
    test::TempFolder copies{"bv-fprint-access-copy", "/tmp"};
    std::filesystem::permissions(copies.path(), std::filesystem::perms{0755});
    const auto copy = copies.path() / executable->filename();
    for (const auto& [from, to] : {std::pair{*executable, copy},
                                   std::pair{program_files_folder(*executable) / kReaderHostName,
                                             copies.path() / kReaderHostName}}) {
        std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, std::filesystem::perms{0755});
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string copy_name = copy.string();
    std::vector<char*> argv{copy_name.data(), filter.data(), nullptr};
    std::vector<std::string> env_strings{std::string(kCopyMark) + "=1"};
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_strings)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, copy_name.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FprintAccess, AReaderThisUserMayNotOpenAnswersAccessDeniedUntilAccessIsBack) {
    if (::geteuid() == 0 && std::getenv(kCopyMark) == nullptr) {
        ASSERT_EQ(run_test_from_reachable_copy(), 0) << "the test failed as the user nobody";
        return;
    }
    ASSERT_NO_FATAL_FAILURE(test::drop_root_privileges());
    const auto executable = running_executable();
    ASSERT_TRUE(executable);
    const auto host = program_files_folder(*executable) / kReaderHostName;
    ASSERT_EQ(::access(host.c_str(), X_OK), 0) << host << " cannot be run by this user";

    test::TempFolder root{"bv-fprint-access"};
    const auto sensor_folder = root.path() / "sensor";
    const auto socket = sensor_folder / "socket";
    std::filesystem::create_directory(sensor_folder);
    // Every reader host this program starts inherits these.
    ::setenv("FP_VIRTUAL_DEVICE_STORAGE", socket.c_str(), 1);
    ::setenv("FP_DRIVERS_WHITELIST", "virtual_device_storage", 1);

    const auto folder = root.path() / "protected";
    ASSERT_TRUE(core::prepare_protected_folder(folder));
    auto desktop =
        core::make_desktop(core::DesktopParts{nullptr, core::ProtectedFolder{folder}, nullptr,
                                              std::make_shared<test::FakeCredentialStore>()});
    // The program's main loop, kept to the end of the process as the program keeps its own.
    static auto* loop = new test::GlibMainThread;
    connect_fprint_port(
        FprintPortParts{std::shared_ptr<core::MainThread>(std::shared_ptr<void>(), loop), desktop});

    const WinBioApi& api = fprint_winbio();
    records::ReaderConfig config{.device_id = uuid_v4(),
                                 .branch_id = uuid_v4(),
                                 .unit_id = kVirtualUnit,
                                 .database_id = uuid_v4()};
    // Runs one driver operation; one that does not end is cancelled and fails the test.
    const auto run = [&](const std::function<Answer()>& operation,
                         const std::string& command = {}) {
        auto running = std::async(std::launch::async, operation);
        if (!command.empty()) {
            EXPECT_TRUE(tell(socket, command)) << "the sensor never listened for " << command;
        }
        if (running.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "an operation did not end; cancelling it";
            (void)readers::cancel_wbf_scan(api, *desktop->wbf_session);
        }
        return running.get();
    };
    const auto identify = [&] { return readers::identify_wbf(api, config, desktop->wbf_session); };
    const auto enroll = [&] {
        return readers::enroll_wbf(api, config, 2, *desktop, core::WriteRecheck{});
    };

    ASSERT_EQ(::chmod(sensor_folder.c_str(), 0555), 0);
    const struct {
        const char* name;
        std::function<Answer()> operation;
    } refused[] = {{"identify", identify}, {"enroll", enroll}};
    for (const auto& c : refused) {
        const Answer answer = run(c.operation);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(),
                  "The installed reader driver could not complete this operation (0x80070005). "
                  "Check its vendor driver/private-pool setup.")
            << c.name;
    }

    // Access back: the same host opens the reader and waits for a finger.
    const int host_pid = fprint_host_pid();
    EXPECT_GT(host_pid, 0);
    ASSERT_EQ(::chmod(sensor_folder.c_str(), 0755), 0);
    const Answer answer = run(identify, "SCAN stranger");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), readers::kWbfNotRecognizedSentence);
    EXPECT_EQ(fprint_host_pid(), host_pid);
}

}  // namespace
}  // namespace bv::platform
