// Protected storage: one AES-256-GCM sealed file per record in one folder under the roaming
// application data, keyed by the installation key kept in the credential store.
//
// What the store promises:
// - Every load, save and delete runs while the caller holds the storage lock and uses the folder
//   path inside it; the operations take the held guard, so a read-modify-write is one hold.
//   A poisoned lock answers "Protected storage is busy." for the rest of the process.
// - A hold is seen by other processes too (another instance of the program started with another
//   runtime folder uses the same protected folder): each hold also locks the folder itself with
//   flock(2), so two processes never interleave on one record and a start-up's clean-up never
//   removes another process's save in progress.
// - A wait for a hold has one bound, for holders in this process and in another together, shared
//   by every hold of one use (StorageUse), and the use's cancel ends it at once. The start-up's
//   clean-up never waits.
// - A save replaces the record file whole with one rename of a fully written and flushed
//   temporary file; a failed save leaves the previous file as it was and no temporary behind.
// - A load never rewrites or deletes anything. A missing file is "no record" and reads no key;
//   a damaged, truncated, oversized or foreign file, a link, a directory or any other
//   non-regular file answers a fixed sentence. The record key is the associated data, so a file
//   copied under another record's name fails to open.
// - The installation key is read from the credential store afresh for every load and save and
//   wiped after use; it is made only when the store answers that no entry exists.
// - Every failure is one user sentence; no cause, path or secret is in it.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/credential_store.hpp"
#include "util/base64.hpp"

namespace bv::core {

// Largest plain text of a record, and the largest file (nonce and tag added).
inline constexpr std::size_t kProtectedRecordMax = 1'048'576;
inline constexpr std::size_t kProtectedNonceSize = 12;
inline constexpr std::size_t kProtectedTagSize = 16;
inline constexpr std::size_t kProtectedFileMin = kProtectedNonceSize + kProtectedTagSize;
inline constexpr std::size_t kProtectedFileMax = kProtectedRecordMax + kProtectedFileMin;

// Credential-store account of the installation key.
inline constexpr std::string_view kInstallationKeyAccount = "installation-encryption-v1";

// The protected folder is <roaming>/Brelvanta/GymProtected-v1; earlier installations kept the
// records in <roaming>/<application identifier>/protected.
inline constexpr std::string_view kProtectedBrandFolder = "Brelvanta";
inline constexpr std::string_view kProtectedFolderName = "GymProtected-v1";
inline constexpr std::string_view kLegacyProtectedFolder = "protected";

// A hold not taken within its wait: the lock is poisoned, or another hold of this process kept
// it; another process (another copy of the program) kept the folder; the use was cancelled (its
// operation answers its own cancelled sentence).
inline constexpr std::string_view kStorageBusy = "Protected storage is busy.";
inline constexpr std::string_view kStorageInUseElsewhere =
    "Another copy of Brelvanta Gym is using the protected storage. Try again.";
inline constexpr std::string_view kStorageWaitCancelled =
    "The wait for protected storage was cancelled.";

// openat(2) without a mode, as a load opens a record file.
int open_record_file(int dir, const char* name, int flags);

// The system calls a save and a load go through. The program uses the defaults; tests swap one
// to make a write, a flush or the final rename fail, or the opening or reading of a record (as a
// file left owned by another user does, also for root, or a failing disk).
struct StorageIo {
    ssize_t (*write)(int fd, const void* data, std::size_t size) = ::write;
    int (*fsync)(int fd) = ::fsync;
    int (*renameat)(int from_dir, const char* from, int to_dir, const char* to) = ::renameat;
    int (*open_record)(int dir, const char* name, int flags) = open_record_file;
    ssize_t (*read)(int fd, void* data, std::size_t size) = ::read;
};

// How long one use of the storage waits in all for its holds, for holders in this process and in
// another process together: holds last as long as a few file operations and a key read, so one
// that keeps the storage longer is stopped or stuck (or waits on a prompt to unlock the
// credential store).
inline constexpr std::chrono::milliseconds kHoldWait{10'000};

// What the storage lock guards: the prepared protected folder.
struct ProtectedFolder {
    std::filesystem::path path;
    StorageIo io{};
    std::chrono::milliseconds hold_wait = kHoldWait;
};

class StorageLock;
class StorageGuard;
std::expected<StorageGuard, std::string> lock_storage(StorageLock& lock);

// This process's turns on the protected folder, for one hold at a time. A holder that unwinds by
// exception poisons it for the rest of the process: the folder's records may be half-changed.
class StorageLock {
  public:
    StorageLock() = default;
    explicit StorageLock(ProtectedFolder folder)
        : folder_(std::move(folder)), wait_(folder_.hold_wait) {}
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

    bool is_poisoned() const noexcept { return poisoned_.load(); }
    // For tests and for code that detects a broken invariant without an exception; the holds
    // waiting meanwhile answer busy at once.
    void poison() noexcept;

  private:
    friend class StorageGuard;
    friend std::expected<StorageGuard, std::string> lock_storage(StorageLock& lock);

    std::mutex mutex_;
    std::condition_variable_any turn_;
    bool held_ = false;
    // The holder still waits for another process to let go of the folder.
    bool awaiting_folder_ = false;
    std::atomic<bool> poisoned_{false};
    ProtectedFolder folder_;
    std::chrono::milliseconds wait_ = kHoldWait;
};

// One use of the protected storage by an operation someone waits for (an identification, an
// enrollment's capture, a delete): every hold taken on this thread while it lives shares one wait
// of the folder's `hold_wait` in all, and a stop requested through `cancel` ends a hold's wait at
// once ("The wait for protected storage was cancelled."). A hold that finds the lock free takes
// it, cancelled or not. Uses nest: the innermost counts. A hold outside any use is a use of its
// own, with no cancel.
class StorageUse {
  public:
    explicit StorageUse(std::stop_token cancel = {}) noexcept;
    StorageUse(const StorageUse&) = delete;
    StorageUse& operator=(const StorageUse&) = delete;
    ~StorageUse();

  private:
    friend std::expected<StorageGuard, std::string> lock_storage(StorageLock& lock);

    std::stop_token cancel_;
    std::chrono::steady_clock::duration waited_{};
    StorageUse* outer_;
};

// One hold of the storage lock: this process's turn and, while the folder can be locked, the
// folder's lock that other processes see (released first).
class StorageGuard {
  public:
    StorageGuard(StorageGuard&& other) noexcept;
    StorageGuard& operator=(StorageGuard&&) = delete;
    ~StorageGuard();

    ProtectedFolder& operator*() const { return lock_->folder_; }
    ProtectedFolder* operator->() const { return &lock_->folder_; }

  private:
    friend std::expected<StorageGuard, std::string> lock_storage(StorageLock& lock);
    explicit StorageGuard(StorageLock& lock) noexcept;

    StorageLock* lock_;
    int folder_lock_ = -1;
    int exceptions_at_entry_;
};

// Takes the storage lock, waiting for the current holder in this process, then for one in another
// process, within what is left of the use's wait. "Protected storage is busy." when the lock is
// poisoned or another hold of this process keeps it past that; "Another copy of Brelvanta Gym is
// using the protected storage. Try again." when another process keeps the folder past it (also
// while this process's holder waits for that one); the cancelled sentence when the use is
// cancelled during the wait. A folder that cannot be opened (missing, unreadable) is held by this
// process alone, as every operation then meets the folder's own answer; so is one on a file system
// without such locks, as it was before they were taken.
std::expected<StorageGuard, std::string> lock_storage(StorageLock& lock);

// The AES-256 key of every protected file of this user. Wiped when destroyed.
struct InstallationKey {
    std::array<std::uint8_t, 32> bytes{};

    InstallationKey() = default;
    InstallationKey(const InstallationKey&) = default;
    InstallationKey& operator=(const InstallationKey&) = default;
    ~InstallationKey();
};

// Reads the key (standard base64 of 32 bytes, canonical) or, when the store holds no entry,
// makes one from the system random source and stores it.
std::expected<InstallationKey, std::string> load_installation_key(CredentialStore& credentials);

// Finds the protected folder for the application data folder (<roaming>/<identifier>) and moves
// the legacy folder into place once. Called once at start-up, before the lock exists.
std::expected<std::filesystem::path, std::string> resolve_protected_folder(
    const std::filesystem::path& app_data);
// Creates the folder (mode 0700, missing parents too) and refuses a symbolic link. Then, holding
// the folder's lock as a hold does (so while no process is saving), removes the temporary files
// that killed saves left in it: regular files named as a save names them (a version 4 UUID in
// lower case, then ".tmp"); links are never followed and record files never touched. It never
// waits for the folder (it runs on the window's thread as the program starts): a folder another
// process holds at that moment, or one that cannot be locked (a file system without such locks),
// keeps its leftovers, which nothing reads, for a later start rather than remove a save in
// progress.
std::expected<std::filesystem::path, std::string> prepare_protected_folder(
    const std::filesystem::path& folder);

// <folder>/<sha-256 of the record key, lower-case hex>.enc
std::filesystem::path protected_record_path(const std::filesystem::path& folder,
                                            std::string_view record_key);

// nonce (12) | ciphertext | tag (16), the record key as associated data.
std::expected<Bytes, std::string> seal_protected_record(const InstallationKey& key,
                                                        std::string_view record_key,
                                                        std::string_view plain);
std::expected<std::string, std::string> open_protected_record(const InstallationKey& key,
                                                              std::string_view record_key,
                                                              std::span<const std::uint8_t> file);

// The JSON text of one record, none when its file does not exist.
std::expected<std::optional<std::string>, std::string> load_protected_text(
    const StorageGuard& held, CredentialStore& credentials, std::string_view record_key);
// Seals the JSON text and replaces the record file atomically.
std::expected<void, std::string> save_protected_text(const StorageGuard& held,
                                                     CredentialStore& credentials,
                                                     std::string_view record_key,
                                                     std::string_view json_text);
// Removes the record file; a missing file counts as removed.
std::expected<void, std::string> delete_protected_record(const StorageGuard& held,
                                                         std::string_view record_key);

// Any failure to decode a record's JSON becomes the one verification sentence.
std::string map_protected_decode_error(std::string_view decode_error);

// Whether a load's failure says that the record's own file cannot be read as the record (damaged,
// cut short, foreign, sealed under another installation key, text that does not decode, not a
// regular file), as opposed to storage that cannot be used now (a locked credential store, an
// unreadable folder), where every record fails alike.
bool protected_record_damaged(std::string_view load_failure);

// Keeps the record's file beside it, for whoever looks into it later, under a name of its own
// that no later call replaces: "<record file>.damaged" for the first (the one name earlier
// versions used), then "<record file>.2.damaged", ".3.damaged" and so on, one past the highest
// number found, however many digits it has, or the lowest number no copy has when that name would
// pass the file-name limit. The record file itself stays until a save replaces
// it. The copy is a second name of the same file, made under a temporary file's name and renamed
// to a name nothing holds yet, so a killed call leaves at most a temporary file that the next
// start-up removes, and no call leaves one. A file kept already (the same file under one of those
// names: an earlier call whose record was not replaced since) is not kept again. A missing record
// keeps nothing.
std::expected<void, std::string> set_aside_protected_record(const StorageGuard& held,
                                                            std::string_view record_key);

// Typed records on top of the text operations. `decode` takes the JSON text and returns
// std::expected<T, std::string>; `encode` takes the record and returns
// std::expected<std::string, std::string> with its compact JSON text, without throwing.
template <typename Decode>
auto load_protected_record(const StorageGuard& held, CredentialStore& credentials,
                           std::string_view record_key, Decode&& decode)
    -> std::expected<
        std::optional<typename std::invoke_result_t<Decode&, std::string_view>::value_type>,
        std::string> {
    using Record = typename std::invoke_result_t<Decode&, std::string_view>::value_type;
    auto text = load_protected_text(held, credentials, record_key);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (!*text)
        return std::optional<Record>();
    auto record = decode(std::string_view(**text));
    if (!record)
        return std::unexpected(map_protected_decode_error(record.error()));
    return std::optional<Record>(std::move(*record));
}

template <typename Record, typename Encode>
std::expected<void, std::string> save_protected_record(const StorageGuard& held,
                                                       CredentialStore& credentials,
                                                       std::string_view record_key,
                                                       const Record& record, Encode&& encode) {
    auto text = encode(record);
    if (!text)
        return std::unexpected(std::string("Protected storage is unavailable."));
    return save_protected_text(held, credentials, record_key, *text);
}

// The page cache keeps exactly two values: "view-preferences" and "reader-options", byte for
// byte; anything else is "Unsupported cache record.".
std::expected<void, std::string> check_cache_key(std::string_view cache_key);

}  // namespace bv::core
