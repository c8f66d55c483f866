// Two processes (another instance of the program, started with another runtime folder) and two
// threads with a storage lock each share one protected folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/folder_keeper.hpp"

namespace bv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeCredentialStore;
using test::FolderKeeper;

constexpr std::string_view kCounter = "terminal-sync:6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kBusy = "Protected storage is busy.";
constexpr std::string_view kElsewhere =
    "Another copy of Brelvanta Gym is using the protected storage. Try again.";

// A temporary file that a killed save left behind.
constexpr std::string_view kLeftover = "3f2b8c1e-9d4a-4e7b-8a6c-1b2d3e4f5a6b.tmp";

class ProtectedStoragePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "storage-peers-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Made before any child starts, so that every process seals under the same key.
        ASSERT_TRUE(load_installation_key(credentials_));
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs `body` in a child process, which ends with its answer as the exit status.
    static pid_t start_child(const std::function<int()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0)
            std::_Exit(body());
        return pid;
    }
    // The child's exit status; -1 when it did not exit on its own within a minute.
    static int child_status(pid_t pid) {
        if (pid < 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::optional<std::string> load(std::string_view key) {
        StorageLock lock(ProtectedFolder{folder_});
        auto held = lock_storage(lock);
        EXPECT_TRUE(held);
        if (!held)
            return std::nullopt;
        auto loaded = load_protected_text(*held, credentials_, key);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::nullopt;
    }
    void touch_leftover() const { std::ofstream(folder_ / kLeftover) << "left by a killed save"; }
    bool leftover_there() const { return fs::exists(folder_ / kLeftover); }

    fs::path folder_;
    FakeCredentialStore credentials_;
};

// The other process's save, held inside its first write: it tells the test that its temporary
// file exists, then goes on once that file is gone (a clean-up removed it) or after half a second.
int g_saving_signal = -1;
ssize_t slow_write(int fd, const void* data, std::size_t size) {
    if (g_saving_signal >= 0) {
        (void)::write(g_saving_signal, "w", 1);
        ::close(std::exchange(g_saving_signal, -1));
        const auto until = std::chrono::steady_clock::now() + 500ms;
        struct stat st {};
        while (std::chrono::steady_clock::now() < until && ::fstat(fd, &st) == 0 && st.st_nlink > 0)
            std::this_thread::sleep_for(2ms);
    }
    return ::write(fd, data, size);
}

// A start-up never waits for the folder (it prepares it on the window's thread): while another
// process is inside its save, the clean-up leaves every temporary file for a later start, so the
// other's save completes; the next start, with the folder free, removes the leftover.
TEST_F(ProtectedStoragePeers, AStartUpCleanUpNeverWaitsForAnotherProcess) {
    touch_leftover();
    int saving[2];
    ASSERT_EQ(::pipe(saving), 0);
    const pid_t peer = start_child([&] {
        ::close(saving[0]);
        g_saving_signal = saving[1];
        StorageLock lock(ProtectedFolder{folder_, {.write = slow_write}});
        auto held = lock_storage(lock);
        if (!held)
            return 2;
        return save_protected_text(*held, credentials_, kCounter, R"({"by":"peer"})") ? 0 : 1;
    });
    ::close(saving[1]);
    char signal = 0;
    const bool inside = ::read(saving[0], &signal, 1) == 1;
    ::close(saving[0]);
    ASSERT_TRUE(inside) << "the other process never began its save";

    // This start-up prepares the folder while the other process is inside its save.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(prepare_protected_folder(folder_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "the start-up waited";
    EXPECT_TRUE(leftover_there()) << "the clean-up ran while another process held the folder";
    EXPECT_EQ(child_status(peer), 0) << "the other process's save failed";
    EXPECT_EQ(load(kCounter), R"({"by":"peer"})");

    ASSERT_TRUE(prepare_protected_folder(folder_));
    EXPECT_FALSE(leftover_there()) << "a later start-up cleans up";
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_EQ(entry.path().extension(), ".enc") << entry.path();
}

// A holder that loads the counter, waits a little as a slow read-modify-write does, and saves it
// one higher; answers how many of its rounds failed.
int count_up(const fs::path& folder, FakeCredentialStore& credentials, int rounds) {
    StorageLock lock(ProtectedFolder{folder});
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        auto held = lock_storage(lock);
        if (!held) {
            ++failed;
            continue;
        }
        auto loaded = load_protected_text(*held, credentials, kCounter);
        const int value = loaded && *loaded ? std::stoi(**loaded) : 0;
        std::this_thread::sleep_for(200us);
        if (!loaded ||
            !save_protected_text(*held, credentials, kCounter, std::to_string(value + 1)))
            ++failed;
    }
    return failed;
}

TEST_F(ProtectedStoragePeers, TwoHoldersNeverInterleaveOnARecord) {
    constexpr int kRounds = 25;
    struct Case {
        const char* what;
        std::function<std::pair<int, int>()> run;  // the failed rounds of each holder
    };
    const Case cases[] = {
        {"two processes",
         [&] {
             const auto body = [&] { return count_up(folder_, credentials_, kRounds); };
             const pid_t first = start_child(body);
             const pid_t second = start_child(body);
             return std::pair{child_status(first), child_status(second)};
         }},
        {"two threads, each with its own lock",
         [&] {
             int first = -1;
             int second = -1;
             std::thread a([&] { first = count_up(folder_, credentials_, kRounds); });
             std::thread b([&] { second = count_up(folder_, credentials_, kRounds); });
             a.join();
             b.join();
             return std::pair{first, second};
         }},
    };
    for (const Case& c : cases) {
        fs::remove(protected_record_path(folder_, kCounter));
        EXPECT_EQ(c.run(), std::pair(0, 0)) << c.what;
        EXPECT_EQ(load(kCounter), std::to_string(2 * kRounds))
            << c.what << ": no round lost to the other holder's";
    }
}

using Clock = std::chrono::steady_clock;

// A hold's answer and how long it took.
struct Answer {
    std::string error;  // "" when held
    Clock::duration took{};
};
Answer hold_once(StorageLock& lock) {
    const auto start = Clock::now();
    auto held = lock_storage(lock);
    return {held ? "" : held.error(), Clock::now() - start};
}

// Three uses at once while another process keeps the folder: each waits the one bound, in this
// process and for the other process together (not one bound after another's), and each answers
// that another copy of the program uses the storage. A start-up meanwhile does not wait at all.
// Once the other process lets go, the storage and the clean-up work again.
TEST_F(ProtectedStoragePeers, UsesWhileAnotherProcessKeepsTheFolderEachWaitOneBound) {
    constexpr auto kWait = 1000ms;
    touch_leftover();
    FolderKeeper keeper(folder_);
    ASSERT_TRUE(keeper.holding());
    StorageLock lock(ProtectedFolder{.path = folder_, .hold_wait = kWait});
    Answer answers[3];
    {
        std::vector<std::jthread> uses;
        for (Answer& answer : answers)
            uses.emplace_back([&] { answer = hold_once(lock); });
    }
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.error, kElsewhere);
        EXPECT_GE(answer.took, kWait - 50ms) << "gave up before the bound";
        EXPECT_LT(answer.took, kWait + 500ms) << "waited past the one bound";
    }

    const auto start = Clock::now();
    ASSERT_TRUE(prepare_protected_folder(folder_));
    EXPECT_LT(Clock::now() - start, 250ms) << "the start-up waited";
    EXPECT_TRUE(leftover_there());

    keeper.let_go();
    EXPECT_EQ(hold_once(lock).error, "");
    ASSERT_TRUE(prepare_protected_folder(folder_));
    EXPECT_FALSE(leftover_there());
}

// The holds of one use share its bound: once a hold spent it waiting, the next one of the same use
// tries once and answers at once. Another use has its own.
TEST_F(ProtectedStoragePeers, TheHoldsOfOneUseShareItsBound) {
    constexpr auto kWait = 500ms;
    FolderKeeper keeper(folder_);
    ASSERT_TRUE(keeper.holding());
    StorageLock lock(ProtectedFolder{.path = folder_, .hold_wait = kWait});
    {
        const StorageUse use;
        EXPECT_GE(hold_once(lock).took, kWait - 50ms);
        const Answer again = hold_once(lock);
        EXPECT_EQ(again.error, kElsewhere);
        EXPECT_LT(again.took, 100ms) << "the use waited a second time";
    }
    const StorageUse next;
    EXPECT_GE(hold_once(lock).took, kWait - 50ms) << "a new use has a bound of its own";
}

// A cancel of the use ends its wait at once, whether it waits for this process's holder (which
// waits for the other process) or for the other process itself, at the program's own bound.
TEST_F(ProtectedStoragePeers, ACancelEndsTheWaitAtOnce) {
    FolderKeeper keeper(folder_);
    ASSERT_TRUE(keeper.holding());
    StorageLock lock(ProtectedFolder{folder_});
    std::stop_source first_cancel;
    std::stop_source second_cancel;
    Answer first;
    Answer second;
    std::jthread first_use([&] {
        const StorageUse use(first_cancel.get_token());
        first = hold_once(lock);
    });
    std::this_thread::sleep_for(100ms);  // the first holds this process's turn, waiting
    std::jthread second_use([&] {
        const StorageUse use(second_cancel.get_token());
        second = hold_once(lock);
    });
    std::this_thread::sleep_for(200ms);
    second_cancel.request_stop();
    second_use.join();
    EXPECT_EQ(second.error, kStorageWaitCancelled);
    EXPECT_LT(second.took, 1s) << "cancelled while waiting for this process's holder";
    first_cancel.request_stop();
    first_use.join();
    EXPECT_EQ(first.error, kStorageWaitCancelled);
    EXPECT_LT(first.took, 1500ms) << "cancelled while waiting for the other process";
}

// A hold of this process that keeps the lock past another's bound (a poisoned lock too) makes
// that one busy, not another copy's.
TEST_F(ProtectedStoragePeers, AHoldOfThisProcessKeptPastTheBoundIsBusy) {
    StorageLock lock(ProtectedFolder{.path = folder_, .hold_wait = 100ms});
    {
        auto kept = lock_storage(lock);
        ASSERT_TRUE(kept);
        std::jthread([&] { EXPECT_EQ(hold_once(lock).error, kBusy); }).join();
    }
    EXPECT_EQ(hold_once(lock).error, "");
    lock.poison();
    EXPECT_EQ(hold_once(lock).error, kBusy);
}

}  // namespace
}  // namespace bv::core
