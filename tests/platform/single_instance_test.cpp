/*
 * Checks the single-instance pieces: where the socket goes, the private folder that holds it, how
 * a launch is packed into bytes, and how claim_single_instance decides who becomes the program.
 * The first claim gets an InstanceListener. A later claim hands its launch to that listener and
 * gets HandedOver. The listener only acts once serve_single_instance is called and the default
 * GLib main context is iterated, which is why the tests pump it through spin_until while other
 * claims run on their own threads. The remaining tests force races between simultaneous first
 * launches and an ending program, and check that the socket file is removed only by its owner.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/bv-si-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // Removes the folder with everything in it, including socket and lock files that a test leaves
    // behind.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(SingleInstanceFolder, RuntimeFolderOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> runtime;
        std::string expected;
    };
    // Only a set, absolute runtime folder is used as is. Unset, empty and relative values all fall
    // back to /tmp/<identifier>-<uid>, for example "/tmp/com.example.app-1000" for uid 1000.
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000"},
        {std::nullopt, "/tmp/com.example.app-1000"},
        {"", "/tmp/com.example.app-1000"},
        {"run/user/1000", "/tmp/com.example.app-1000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(single_instance_folder(c.runtime, "com.example.app", 1000), fs::path(c.expected))
            << c.runtime.value_or("<unset>");
    }
}

TEST(SingleInstanceSocketPath, NamedAfterIdentifierAndFitsAnAddress) {
    auto path = single_instance_socket_path("/run/user/1000", "com.example.app");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::path("/run/user/1000/com.example.app.sock"));

    // The folder alone is "/" plus as many 'd's as sun_path holds, so it is already one byte
    // longer than sun_path before the socket name is added.
    const std::string deep = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'd');
    EXPECT_FALSE(single_instance_socket_path(deep, "com.example.app"));
}

TEST(PrivateFolder, CreatesMissingFolderPrivate) {
    TempDir dir;
    const fs::path folder = dir.path() / "instance";
    ASSERT_TRUE(prepare_private_folder(folder, ::getuid()));
    // lstat rather than stat, so the entry itself is checked and a link would not be followed to
    // what it names.
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder with exactly these permission bits (mkdir alone would apply the umask).
void make_folder(const fs::path& folder, mode_t mode) {
    ::mkdir(folder.c_str(), 0700);
    ::chmod(folder.c_str(), mode);
}

TEST(PrivateFolder, RefusesWhatOthersCouldControl) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& folder, const fs::path& base);
        // An offset of 1 passes another uid as the expected owner, so a folder this user made
        // counts as another user's.
        uid_t owner_offset;
    };
    const Case cases[] = {
        {"open to the group", [](const fs::path& f, const fs::path&) { make_folder(f, 0750); }, 0},
        {"open to others", [](const fs::path& f, const fs::path&) { make_folder(f, 0701); }, 0},
        {"a link to a private folder",
         [](const fs::path& f, const fs::path& base) {
             // The link's target is itself a valid 0700 folder, so only the link itself can be the
             // reason for the refusal.
             make_folder(base / "real", 0700);
             fs::create_directory_symlink(base / "real", f);
         },
         0},
        {"a regular file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }, 0},
        {"another user's", [](const fs::path& f, const fs::path&) { make_folder(f, 0700); }, 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir.path() / "instance";
        c.make(folder, dir.path());
        EXPECT_FALSE(prepare_private_folder(folder, ::getuid() + c.owner_offset)) << c.name;
    }
}

TEST(LaunchMessage, RoundTripsAndRefusesMalformedBytes) {
    // An empty argument and one with a space check that the encoding keeps empty entries and does
    // not split on spaces.
    const LaunchMessage message{{"--flag", "", "two words"}, "/home/someone"};
    const auto decoded = decode_launch_message(encode_launch_message(message));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->working_directory, message.working_directory);
    EXPECT_EQ(decoded->arguments, message.arguments);

    EXPECT_FALSE(decode_launch_message(""));
    // The explicit length of 6 leaves the literal's trailing NUL out of the view.
    EXPECT_FALSE(decode_launch_message(std::string_view("no end", 6)));
    // The bytes are all NUL and the length is one over kLaunchMessageMax, so the size alone must
    // cause the refusal.
    EXPECT_FALSE(decode_launch_message(std::string(kLaunchMessageMax + 1, '\0')));
}

// Runs the default main context until `done` or a few seconds passed.
template <typename Pred>
bool spin_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // A non-blocking iteration dispatches whatever is ready, on this thread, so serve
        // callbacks run here between checks of done.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Checks done once more, so the caller learns whether the condition holds, not merely that the
    // deadline passed.
    return done();
}

TEST(ClaimSingleInstance, SecondLaunchHandsOverToTheRunningOne) {
    TempDir dir;
    const fs::path socket = dir.path() / "app.sock";
    auto first = claim_single_instance(socket, {{"first"}, "/"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<InstanceListener>(*first));

    std::optional<LaunchMessage> received;
    // The callback runs on the default main context, so it only fires while this thread iterates
    // it.
    serve_single_instance(std::get<InstanceListener>(*first),
                          [&](LaunchMessage m) { received = std::move(m); });

    // The second claim runs on another thread because it waits for an answer, and only this
    // thread's main-context iteration can produce that answer.
    auto second = std::async(std::launch::async, [&] {
        return claim_single_instance(socket, {{"--open", "x"}, "/work"});
    });
    ASSERT_TRUE(spin_until([&] { return received.has_value(); }));
    auto outcome = second.get();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(received->working_directory, "/work");
    EXPECT_EQ(received->arguments, (std::vector<std::string>{"--open", "x"}));
}

TEST(ClaimSingleInstance, StaleSocketIsReplacedAndOtherFilesAreNot) {
    TempDir dir;
    const fs::path socket = dir.path() / "app.sock";
    {
        // A socket file left by a program that ended without removing it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        // bind creates the socket file. Closing without listen or unlink leaves a file that nobody
        // answers on.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // symlink_status checks the socket entry itself rather than anything it might point at.
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));
    auto claimed = claim_single_instance(socket, {{}, "/"});
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(std::holds_alternative<InstanceListener>(*claimed));

    const fs::path file = dir.path() / "file.sock";
    std::ofstream(file) << "not a socket";
    // A regular file at the socket path is an error, not something to replace, and it must survive
    // the attempt.
    EXPECT_FALSE(claim_single_instance(file, {{}, "/"}));
    EXPECT_TRUE(fs::exists(file));
}

// Several launches at once, none running before: exactly one becomes the program and every
// other one is handed over to it.
TEST(ClaimSingleInstance, SimultaneousFirstLaunchesMakeExactlyOneInstance) {
    constexpr int kLaunches = 8;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const fs::path socket = dir.path() / "app.sock";
        std::mutex mutex;
        std::optional<InstanceListener> first;
        int firsts = 0, handed_over = 0, errors = 0;
        std::atomic<int> done{0};
        // Every thread spins on go until all of them exist, so their claims start as close
        // together as possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> launches;
        for (int i = 0; i < kLaunches; ++i) {
            launches.emplace_back([&] {
                while (!go) {
                    std::this_thread::yield();
                }
                auto claimed = claim_single_instance(socket, {{"launch"}, "/"});
                {
                    // The mutex guards the counters and first, which the main thread reads inside
                    // spin_until.
                    std::lock_guard lock(mutex);
                    if (!claimed) {
                        ++errors;
                    } else if (auto* listener = std::get_if<InstanceListener>(&*claimed)) {
                        ++firsts;
                        // The listener is moved out of the thread's own result, so it outlives the
                        // thread that claimed it.
                        first.emplace(std::move(*listener));
                    } else {
                        ++handed_over;
                    }
                }
                ++done;
            });
        }
        go = true;
        // The winner is served here, on the main context, as the program serves it.
        int received = 0;
        bool serving = false;
        // The winner is served as soon as it appears. Until then the other launches are waiting
        // for an answer and cannot count toward done.
        spin_until([&] {
            std::lock_guard lock(mutex);
            if (first && !serving) {
                serve_single_instance(*first, [&](LaunchMessage) { ++received; });
                serving = true;
            }
            return done == kLaunches;
        });
        for (auto& t : launches) {
            t.join();
        }
        EXPECT_EQ(firsts, 1);
        EXPECT_EQ(handed_over, kLaunches - 1);
        EXPECT_EQ(errors, 0);
        // Each handed-over launch must have reached the winner's callback, so none was
        // acknowledged without being acted on.
        EXPECT_EQ(received, kLaunches - 1);
    }
}

// A launch arriving while the running program ends: it is handed over to the program (which
// acted on it) or becomes the program itself, and then the socket file is its own, so the next
// launch is handed over to it. Never two programs, never a launch that nobody acted on.
TEST(ClaimSingleInstance, ALaunchRacingAnEndingInstanceNeverMakesTwo) {
    // A fixed seed keeps the sequence of delays the same from run to run.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const fs::path socket = dir.path() / "app.sock";
        auto old_claim = claim_single_instance(socket, {{}, "/"});
        ASSERT_TRUE(old_claim);
        auto& old_program = std::get<InstanceListener>(*old_claim);
        int old_acted = 0;
        serve_single_instance(old_program, [&](LaunchMessage) { ++old_acted; });

        auto racing = std::async(std::launch::async, [&] {
            return claim_single_instance(socket, {{"racing"}, "/"});
        });
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
        spin_until([&] { return std::chrono::steady_clock::now() >= until; });
        old_program.stop();
        spin_until(
            [&] { return racing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        auto outcome = racing.get();
        ASSERT_TRUE(outcome) << outcome.error();
        // Handed over: the old program acted on the launch exactly once, and its stop removed the
        // socket because nobody replaced it.
        if (std::holds_alternative<HandedOver>(*outcome)) {
            EXPECT_EQ(old_acted, 1);
            EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
            continue;
        }
        auto& new_program = std::get<InstanceListener>(*outcome);
        int new_acted = 0;
        serve_single_instance(new_program, [&](LaunchMessage) { ++new_acted; });
        // The racing launch is now the program, so a further launch must be handed over to it
        // through the same socket path.
        auto next = std::async(std::launch::async, [&] {
            return claim_single_instance(socket, {{"next"}, "/"});
        });
        ASSERT_TRUE(spin_until([&] { return new_acted == 1; }));
        auto next_outcome = next.get();
        ASSERT_TRUE(next_outcome);
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*next_outcome));
        new_program.stop();
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }
}

// Forced order of the race above: the ending program closed its socket, a new first launch
// replaced the file under the lock, and only then does the ending program get the lock. It must
// leave the new file alone.
TEST(ClaimSingleInstance, AnEndingInstanceRemovesOnlyTheSocketItBound) {
    TempDir dir;
    const fs::path socket = dir.path() / "app.sock";
    auto claimed = claim_single_instance(socket, {{}, "/"});
    ASSERT_TRUE(claimed);
    auto& ending = std::get<InstanceListener>(*claimed);

    // The lock file sits next to the socket, at the same path with ".lock" appended. Holding it
    // exclusively makes stop wait at the lock after closing its socket.
    fs::path lock_path = socket;
    lock_path += ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // stop runs on another thread because it blocks on the lock this thread holds.
    auto stopping = std::async(std::launch::async, [&] { ending.stop(); });
    // Once the old socket refuses connections, do what a new first launch does under the lock.
    ASSERT_TRUE(spin_until([&] {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        const bool refused =
            ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
        ::close(probe);
        return refused;
    }));
    // Unlink, bind and listen, done as a new first launch does them, while the ending program is
    // still waiting for the lock.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    const int replacement = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(replacement, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(replacement, 4), 0);
    struct stat bound {};
    // Records the inode of the replacement so it can be told apart from the old socket after stop
    // returns.
    ASSERT_EQ(::lstat(socket.c_str(), &bound), 0);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    // Waits until stop has taken the lock and finished.
    stopping.get();

    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0) << "the new program's socket was removed";
    // The same inode shows that the ending program left the newer socket file in place.
    EXPECT_EQ(after.st_ino, bound.st_ino);
    ::close(replacement);
}

// A program that takes the connection but never answers is an error for the launch, never a
// silent exit.
TEST(ClaimSingleInstance, AProgramThatNeverAnswersIsAnError) {
    TempDir dir;
    const fs::path socket = dir.path() / "app.sock";
    const int mute = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens but never accepts, so a connection sits in the backlog with no answer
    // ever coming.
    ASSERT_EQ(::listen(mute, 4), 0);
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms limit should end the claim with an error well before the 3 second bound checked
    // below.
    auto outcome = claim_single_instance(socket, {{}, "/"}, std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::close(mute);
}

TEST(ClaimSingleInstance, ListenerRemovesItsSocketWhenItEnds) {
    TempDir dir;
    const fs::path socket = dir.path() / "app.sock";
    {
        // The listener lives only inside this block, and destroying it must take the socket file
        // with it.
        auto claimed = claim_single_instance(socket, {{}, "/"});
        ASSERT_TRUE(claimed);
        EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

}  // namespace
}  // namespace bv::platform
