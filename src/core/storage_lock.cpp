#include "core/storage_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "core/storage.hpp"

namespace bv::core {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// The folder's lock that other processes see: flock(2) on a descriptor of the folder itself,
// opened for one hold alone, so that two holds exclude each other whether they are in two
// processes or in two threads (each has its own open file description); closing the descriptor
// releases it, also when the process dies. The folder itself, not a file in it, so that nothing
// but records and their copies is ever in the folder, and a folder that takes no writes is
// locked all the same. The wait polls (flock has no bounded wait), so that a process stopped
// while it holds the folder makes a hold give up rather than hang; a cancel wakes the pause.
enum class FolderState {
    locked,      // `fd` holds the lock
    unlockable,  // the folder cannot be opened or locked: this process's turns alone
    held,        // another holder kept it past the deadline
    cancelled,   // the use was cancelled while the folder was held
};
struct FolderLock {
    int fd = -1;
    FolderState state = FolderState::unlockable;
};

// Sleeps until `until` or until `cancel` is requested, whichever comes first.
void pause_until(std::chrono::steady_clock::time_point until, const std::stop_token& cancel) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    (void)woken.wait_until(lock, cancel, until, [] { return false; });
}

FolderLock lock_folder(const fs::path& folder, std::chrono::steady_clock::time_point deadline,
                       const std::stop_token& cancel) {
    using namespace std::chrono_literals;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    const auto give_up = [fd](FolderState state) {
        ::close(fd);
        return FolderLock{-1, state};
    };
    std::chrono::nanoseconds pause = 100us;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {fd, FolderState::locked};
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return give_up(FolderState::unlockable);
        if (cancel.stop_requested())
            return give_up(FolderState::cancelled);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return give_up(FolderState::held);
        pause_until(now + std::min<std::chrono::nanoseconds>(pause, deadline - now), cancel);
        pause = std::min<std::chrono::nanoseconds>(pause * 2, 2ms);
    }
}

// The use the holds of this thread belong to; none outside any.
thread_local StorageUse* current_use = nullptr;

}  // namespace

int try_lock_folder(const fs::path& folder) {
    return lock_folder(folder, std::chrono::steady_clock::now(), {}).fd;
}

void StorageLock::poison() noexcept {
    poisoned_.store(true);
    std::lock_guard lock(mutex_);
    turn_.notify_all();
}

StorageUse::StorageUse(std::stop_token cancel) noexcept
    : cancel_(std::move(cancel)), outer_(std::exchange(current_use, this)) {}

StorageUse::~StorageUse() {
    current_use = outer_;
}

StorageGuard::StorageGuard(StorageLock& lock) noexcept
    : lock_(&lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

StorageGuard::StorageGuard(StorageGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      folder_lock_(std::exchange(other.folder_lock_, -1)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

StorageGuard::~StorageGuard() {
    if (lock_ == nullptr)
        return;
    if (folder_lock_ >= 0)
        ::close(folder_lock_);
    if (std::uncaught_exceptions() > exceptions_at_entry_)
        lock_->poisoned_.store(true);
    std::lock_guard lock(lock_->mutex_);
    lock_->held_ = false;
    lock_->awaiting_folder_ = false;
    lock_->turn_.notify_all();
}

std::expected<StorageGuard, std::string> lock_storage(StorageLock& lock) {
    using Clock = std::chrono::steady_clock;
    StorageUse* const outer = current_use;
    StorageUse own;  // a hold outside any use is a use of its own
    StorageUse& use = outer != nullptr ? *outer : own;
    const auto start = Clock::now();
    const auto deadline = start + std::max<Clock::duration>(lock.wait_ - use.waited_, {});
    // Whatever the answer, the time spent counts against the use's wait.
    struct Count {
        StorageUse& use;
        Clock::time_point start;
        ~Count() { use.waited_ += Clock::now() - start; }
    } count{use, start};

    std::optional<StorageGuard> guard;
    {
        std::unique_lock turn(lock.mutex_);
        const bool free = lock.turn_.wait_until(
            turn, use.cancel_, deadline, [&] { return !lock.held_ || lock.poisoned_.load(); });
        if (lock.poisoned_.load())
            return fail(kStorageBusy);
        if (!free) {
            if (use.cancel_.stop_requested())
                return fail(kStorageWaitCancelled);
            // This process's holder still waits for another process: that one keeps the storage.
            return fail(lock.awaiting_folder_ ? kStorageInUseElsewhere : kStorageBusy);
        }
        lock.held_ = true;
        lock.awaiting_folder_ = true;
        guard.emplace(StorageGuard(lock));
    }
    const FolderLock folder = lock_folder(lock.folder_.path, deadline, use.cancel_);
    switch (folder.state) {
        case FolderState::held:
            return fail(kStorageInUseElsewhere);
        case FolderState::cancelled:
            return fail(kStorageWaitCancelled);
        case FolderState::locked:
        case FolderState::unlockable:
            break;
    }
    guard->folder_lock_ = folder.fd;
    {
        std::lock_guard turn(lock.mutex_);
        lock.awaiting_folder_ = false;
    }
    return std::move(*guard);
}

}  // namespace bv::core
