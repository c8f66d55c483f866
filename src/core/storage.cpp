#include "core/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/storage_lock.hpp"
#include "util/digest.hpp"
#include "util/uuid.hpp"

namespace bv::core {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

constexpr std::string_view kCredentialsUnavailable =
    "The operating-system credential store is unavailable.";
constexpr std::string_view kKeyNotVerified = "The encryption key could not be verified.";
constexpr std::string_view kUnlockCredentials =
    "Unlock the operating-system credential store to use protected storage.";
constexpr std::string_view kStorageUnavailable = "Protected storage is unavailable.";
constexpr std::string_view kStorageNotVerified = "Protected storage could not be verified.";
constexpr std::string_view kRecordNotVerified = "Protected record could not be verified.";
constexpr std::string_view kRecordTooLarge = "Protected record is too large.";
constexpr std::string_view kNotSaved = "Protected storage could not be saved.";
constexpr std::string_view kNotCleared = "Protected storage could not be cleared.";

// An owned file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() { close(); }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Wipes a text holding a secret before it is released.
void wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
void wipe(Bytes& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

std::string record_file_name(std::string_view record_key) {
    return hex_lower(sha256(as_bytes(record_key))) + ".enc";
}

Fd open_folder(const fs::path& folder) {
    return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// The name a save gives its temporary file: a version 4 UUID in hyphenated lower case, then
// ".tmp". Nothing else in the folder has this form.
bool is_temporary_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (!name.ends_with(suffix))
        return false;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    auto id = parse_uuid(stem);
    if (!id)
        return false;
    const std::string canonical = id->to_string();
    return canonical == stem && canonical[14] == '4' &&
           std::string_view("89ab").find(canonical[19]) != std::string_view::npos;
}

// A save killed between creating its temporary file and the rename leaves the file behind; while
// the folder's lock is held no save is running in any process, so every such file is a leftover.
// Only regular files of that exact name form go, looked at and removed relative to the folder
// without following a link. Record files are never touched. Failures leave the file: it holds
// nothing that is read.
void remove_stale_temporary_files(const fs::path& folder) {
    Fd scan = open_folder(folder);
    if (!scan.valid())
        return;
    const int fd = scan.get();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
        return;
    static_cast<void>(scan.release());
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        struct stat st {};
        if (is_temporary_file_name(name) &&
            ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            stale.emplace_back(name);
    }
    for (const auto& name : stale)
        static_cast<void>(::unlinkat(fd, name.c_str(), 0));
    ::closedir(dir);
}

bool is_plain_directory(const struct stat& st) {
    return S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every folder it makes (create_directories would follow the
// umask). An existing directory, also one reached through a link, is success.
bool make_folders(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !make_folders(parent))
        return false;
    if (::mkdir(folder.c_str(), 0700) == 0)
        return true;
    return errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        (void)::fsync(fd.get());
}

// Whether a folder holds anything. A listing that cannot go on counts as holding something.
enum class Listing { empty, not_empty, cannot_start };
Listing list_folder(const fs::path& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return Listing::cannot_start;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr)
            return errno == 0 ? Listing::empty : Listing::not_empty;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            return Listing::not_empty;
    }
}

bool write_all(const StorageIo& io, int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = io.write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Opens a sealed record given as its nonce and the rest of the file (cipher text, then tag), and
// leaves the plain text in `sealed` itself: GCM decrypts in place, and with the nonce kept apart
// the plain text already starts at the buffer's first byte, so a load needs one buffer of the
// file's size and never moves it.
std::expected<std::string, std::string> open_in_place(const InstallationKey& key,
                                                      std::string_view record_key,
                                                      const unsigned char* nonce,
                                                      std::string sealed) {
    if (sealed.size() < kProtectedTagSize)
        return fail(kRecordNotVerified);
    const std::size_t body_size = sealed.size() - kProtectedTagSize;
    auto* body = reinterpret_cast<unsigned char*>(sealed.data());
    unsigned char* tag = body + body_size;

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                  static_cast<int>(kProtectedNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                reinterpret_cast<const unsigned char*>(record_key.data()),
                                static_cast<int>(record_key.size())) == 1;
    if (ok && body_size > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), body, &len, body, static_cast<int>(body_size)) == 1 &&
             static_cast<std::size_t>(len) == body_size;
    }
    ok = ok &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectedTagSize),
                             tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), body + body_size, &len) == 1;
    if (!ok) {
        wipe(sealed);
        return fail(kRecordNotVerified);
    }
    sealed.resize(body_size);
    return sealed;
}

// Seals `plain` into `out`, which has room for exactly nonce, cipher text and tag.
std::expected<void, std::string> seal_into(const InstallationKey& key, std::string_view record_key,
                                           std::string_view plain, std::uint8_t* out) {
    std::uint8_t* nonce = out;
    std::uint8_t* body = nonce + kProtectedNonceSize;
    std::uint8_t* tag = body + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(kProtectedNonceSize)) != 1)
        return fail(kStorageUnavailable);

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                  static_cast<int>(kProtectedNonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                reinterpret_cast<const unsigned char*>(record_key.data()),
                                static_cast<int>(record_key.size())) == 1;
    if (ok && !plain.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), body, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1 &&
             static_cast<std::size_t>(len) == plain.size();
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 && len == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectedTagSize),
                             tag) == 1;
    if (!ok)
        return fail(kStorageUnavailable);
    return {};
}

// Reads until `size` bytes are in `out` or the file ends; the count read, or -1 on an error.
ssize_t read_up_to(const StorageIo& io, int fd, char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = io.read(fd, out + filled, size - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

constexpr std::string_view kSetAsideSuffix = ".damaged";

// The place of a set-aside copy's name among the record's, as its decimal digits: "1" for
// "<record>.damaged", n for "<record>.<n>.damaged" (n from 2, without leading zeros, of any
// length); none for any other name. Kept as text, so no number of digits overflows.
std::optional<std::string_view> set_aside_place(std::string_view name, std::string_view record) {
    if (!name.starts_with(record) || !name.ends_with(kSetAsideSuffix))
        return std::nullopt;
    if (name.size() < record.size() + kSetAsideSuffix.size())
        return std::nullopt;
    const std::string_view middle =
        name.substr(record.size(), name.size() - record.size() - kSetAsideSuffix.size());
    if (middle.empty())
        return "1";
    const std::string_view digits = middle.substr(1);
    if (middle[0] != '.' || digits.empty() || digits[0] == '0' || digits == "1" ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}

// Whether place `a` comes before place `b` (both digits without leading zeros).
bool place_before(std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The place after `place` (digits without leading zeros), in the same form.
std::string next_place(std::string place) {
    for (auto digit = place.rbegin(); digit != place.rend(); ++digit) {
        if (*digit != '9') {
            ++*digit;
            return place;
        }
        *digit = '0';
    }
    return "1" + place;
}

// The name of the record's copy at `place`.
std::string set_aside_name(std::string_view record, std::string_view place) {
    if (place == "1")
        return std::string(record) + std::string(kSetAsideSuffix);
    return std::string(record) + "." + std::string(place) + std::string(kSetAsideSuffix);
}

struct KeptCopies {
    // The highest place taken (empty: none).
    std::string highest;
    // Every place taken.
    std::set<std::string, std::less<>> places;
    // One of them is the record's file itself (the same inode).
    bool holds_this_file = false;
};

// The record's set-aside copies in the folder; none when the folder cannot be listed.
std::optional<KeptCopies> kept_copies(int folder, std::string_view record,
                                      const struct stat& record_st) {
    const int listing = ::dup(folder);
    if (listing < 0)
        return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    ::rewinddir(dir.get());
    KeptCopies kept;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::nullopt;
            return kept;
        }
        const auto place = set_aside_place(entry->d_name, record);
        if (!place)
            continue;
        if (place_before(kept.highest, *place))
            kept.highest = *place;
        kept.places.emplace(*place);
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == record_st.st_dev && st.st_ino == record_st.st_ino)
            kept.holds_this_file = true;
    }
}

}  // namespace

int open_record_file(int dir, const char* name, int flags) {
    return ::openat(dir, name, flags);
}

InstallationKey::~InstallationKey() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::expected<InstallationKey, std::string> load_installation_key(CredentialStore& credentials) {
    auto read = credentials.read(kInstallationKeyAccount);
    switch (read.status) {
        case CredentialStatus::unavailable:
            return fail(kCredentialsUnavailable);
        case CredentialStatus::refused:
            return fail(kUnlockCredentials);
        case CredentialStatus::found: {
            auto decoded = base64_decode(read.secret);
            wipe(read.secret);
            if (!decoded || decoded->size() != InstallationKey{}.bytes.size()) {
                if (decoded)
                    wipe(*decoded);
                return fail(kKeyNotVerified);
            }
            InstallationKey key;
            std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
            wipe(*decoded);
            return key;
        }
        case CredentialStatus::not_found:
            break;
    }
    InstallationKey key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
        return fail(kStorageUnavailable);
    std::string text = base64_encode(key.bytes);
    auto written = credentials.write(kInstallationKeyAccount, text);
    wipe(text);
    if (written != CredentialWrite::ok)
        return fail(kUnlockCredentials);
    return key;
}

std::expected<fs::path, std::string> resolve_protected_folder(const fs::path& app_data) {
    const fs::path app = app_data.has_filename() ? app_data : app_data.parent_path();
    const fs::path base = app.parent_path();
    if (!app.has_filename() || base.empty() || base == app)
        return fail("The protected user folder is unavailable.");

    const fs::path brand = base / kProtectedBrandFolder;
    if (!make_folders(brand))
        return fail("Could not create the protected Brelvanta folder.");
    auto brand_stat = lstat_of(brand);
    if (!brand_stat)
        return fail("Could not verify the protected folder.");
    if (!is_plain_directory(*brand_stat))
        return fail("The protected Brelvanta folder could not be verified.");

    const fs::path target = brand / kProtectedFolderName;
    const fs::path legacy = app / kLegacyProtectedFolder;

    struct stat legacy_stat {};
    if (::lstat(legacy.c_str(), &legacy_stat) != 0) {
        if (errno != ENOENT)
            return fail("Could not inspect the previous protected folder.");
    } else if (!is_plain_directory(legacy_stat)) {
        return fail("The previous protected folder could not be verified.");
    } else {
        struct stat target_stat {};
        if (::stat(target.c_str(), &target_stat) == 0) {
            switch (list_folder(legacy)) {
                case Listing::cannot_start:
                    return fail("Could not inspect the previous protected folder.");
                case Listing::not_empty:
                    return fail(
                        "Protected attendance exists in two locations. Contact Brelvanta before "
                        "clearing either folder.");
                case Listing::empty:
                    break;  // an empty leftover stays where it is
            }
        } else {
            if (::rename(legacy.c_str(), target.c_str()) != 0)
                return fail("Close other Brelvanta windows before migrating protected attendance.");
            sync_folder(brand);
            sync_folder(app);
        }
    }

    auto target_stat = lstat_of(target);
    if (!target_stat || is_plain_directory(*target_stat))
        return target;
    return fail("The protected attendance folder could not be verified.");
}

std::expected<fs::path, std::string> prepare_protected_folder(const fs::path& folder) {
    if (!make_folders(folder))
        return fail(kStorageUnavailable);
    auto st = lstat_of(folder);
    if (!st)
        return fail(kStorageUnavailable);
    if (S_ISLNK(st->st_mode))
        return fail("Protected storage cannot use a symbolic link.");
    if (const Fd held(try_lock_folder(folder)); held.valid())
        remove_stale_temporary_files(folder);
    return folder;
}

fs::path protected_record_path(const fs::path& folder, std::string_view record_key) {
    return folder / record_file_name(record_key);
}

std::expected<Bytes, std::string> seal_protected_record(const InstallationKey& key,
                                                        std::string_view record_key,
                                                        std::string_view plain) {
    if (plain.size() > kProtectedRecordMax)
        return fail(kRecordTooLarge);
    Bytes out(kProtectedNonceSize + plain.size() + kProtectedTagSize);
    auto sealed = seal_into(key, record_key, plain, out.data());
    if (!sealed)
        return std::unexpected(std::move(sealed.error()));
    return out;
}

std::expected<std::string, std::string> open_protected_record(const InstallationKey& key,
                                                              std::string_view record_key,
                                                              std::span<const std::uint8_t> file) {
    if (file.size() < kProtectedFileMin || file.size() > kProtectedFileMax)
        return fail(kRecordNotVerified);
    return open_in_place(key, record_key, file.data(),
                         std::string(file.begin() + kProtectedNonceSize, file.end()));
}

std::expected<std::optional<std::string>, std::string> load_protected_text(
    const StorageGuard& held, CredentialStore& credentials, std::string_view record_key) {
    Fd folder = open_folder(held->path);
    if (!folder.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail(kStorageUnavailable);
    }
    // Non-blocking so that a FIFO planted under a record name cannot hold the lock forever;
    // no-follow so that a link is refused rather than read through.
    Fd file(held->io.open_record(folder.get(), record_file_name(record_key).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        switch (errno) {
            case ENOENT:
                return std::optional<std::string>();
            case ELOOP:
            case ENXIO:
            case EISDIR:
                return fail(kStorageNotVerified);
            default:
                return fail(kStorageUnavailable);
        }
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(kStorageUnavailable);
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kProtectedFileMax)
        return fail(kStorageNotVerified);

    // One byte more than fstat gave (never more than the limit plus one) tells a file that is
    // still growing from one that is complete. The nonce is read apart, so the rest lands at the
    // start of the buffer that the plain text is opened in; the buffer is not zero-filled first,
    // since the read overwrites it.
    const auto expected = static_cast<std::size_t>(st.st_size);
    std::array<unsigned char, kProtectedNonceSize> nonce{};
    const ssize_t head =
        read_up_to(held->io, file.get(), reinterpret_cast<char*>(nonce.data()), nonce.size());
    if (head < 0)
        return fail(kStorageUnavailable);
    std::string sealed;
    ssize_t tail = 0;
    if (static_cast<std::size_t>(head) == nonce.size()) {
        const std::size_t room = (expected > nonce.size() ? expected - nonce.size() : 0) + 1;
        sealed.resize_and_overwrite(room, [&](char* out, std::size_t size) {
            tail = read_up_to(held->io, file.get(), out, size);
            return tail < 0 ? std::size_t{0} : static_cast<std::size_t>(tail);
        });
        if (tail < 0)
            return fail(kStorageUnavailable);
    }
    const std::size_t filled = static_cast<std::size_t>(head) + static_cast<std::size_t>(tail);
    if (filled > expected)
        return fail(kStorageNotVerified);
    file.reset();

    auto key = load_installation_key(credentials);
    if (!key)
        return std::unexpected(std::move(key.error()));
    if (filled < kProtectedFileMin)
        return fail(kRecordNotVerified);
    auto plain = open_in_place(*key, record_key, nonce.data(), std::move(sealed));
    if (!plain)
        return std::unexpected(std::move(plain.error()));
    return std::optional<std::string>(std::move(*plain));
}

std::expected<void, std::string> save_protected_text(const StorageGuard& held,
                                                     CredentialStore& credentials,
                                                     std::string_view record_key,
                                                     std::string_view json_text) {
    auto key = load_installation_key(credentials);
    if (!key)
        return std::unexpected(std::move(key.error()));
    if (json_text.size() > kProtectedRecordMax)
        return fail(kRecordTooLarge);
    // Every byte is written by the seal, so the buffer is not zero-filled first.
    const std::size_t sealed_size = kProtectedNonceSize + json_text.size() + kProtectedTagSize;
    auto sealed = std::make_unique_for_overwrite<std::uint8_t[]>(sealed_size);
    if (auto ok = seal_into(*key, record_key, json_text, sealed.get()); !ok)
        return std::unexpected(std::move(ok.error()));

    const StorageIo& io = held->io;
    Fd folder = open_folder(held->path);
    if (!folder.valid())
        return fail(kStorageUnavailable);
    const std::string temp = uuid_v4().to_string() + ".tmp";
    Fd file(::openat(folder.get(), temp.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail(kStorageUnavailable);

    const bool written =
        write_all(io, file.get(), {sealed.get(), sealed_size}) && io.fsync(file.get()) == 0;
    if (!file.close() || !written) {
        (void)::unlinkat(folder.get(), temp.c_str(), 0);
        return fail(kStorageUnavailable);
    }
    const std::string target = record_file_name(record_key);
    if (io.renameat(folder.get(), temp.c_str(), folder.get(), target.c_str()) != 0) {
        (void)::unlinkat(folder.get(), temp.c_str(), 0);
        return fail(kNotSaved);
    }
    // The record is in place; a failed folder flush only weakens durability after a crash and
    // must not report a completed save as failed.
    (void)io.fsync(folder.get());
    return {};
}

std::expected<void, std::string> delete_protected_record(const StorageGuard& held,
                                                         std::string_view record_key) {
    Fd folder = open_folder(held->path);
    if (!folder.valid()) {
        if (errno == ENOENT)
            return {};
        return fail(kNotCleared);
    }
    if (::unlinkat(folder.get(), record_file_name(record_key).c_str(), 0) != 0 && errno != ENOENT)
        return fail(kNotCleared);
    return {};
}

std::string map_protected_decode_error(std::string_view) {
    return std::string(kStorageNotVerified);
}

bool protected_record_damaged(std::string_view load_failure) {
    return load_failure == kStorageNotVerified || load_failure == kRecordNotVerified;
}

std::expected<void, std::string> set_aside_protected_record(const StorageGuard& held,
                                                            std::string_view record_key) {
    Fd folder = open_folder(held->path);
    if (!folder.valid()) {
        if (errno == ENOENT)
            return {};
        return fail(kNotSaved);
    }
    const std::string record = record_file_name(record_key);
    struct stat record_st {};
    if (::fstatat(folder.get(), record.c_str(), &record_st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(kNotSaved);
    }
    const auto kept = kept_copies(folder.get(), record, record_st);
    if (!kept)
        return fail(kNotSaved);
    if (kept->holds_this_file)
        return {};
    const std::string temp = uuid_v4().to_string() + ".tmp";
    if (::linkat(folder.get(), record.c_str(), folder.get(), temp.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return {};
        return fail(kNotSaved);
    }
    const auto rename_to = [&](std::string_view place) {
        const std::string target = set_aside_name(record, place);
        return held->io.renameat(folder.get(), temp.c_str(), folder.get(), target.c_str()) == 0;
    };
    bool renamed = rename_to(kept->highest.empty() ? "1" : next_place(kept->highest));
    if (!renamed && errno == ENAMETOOLONG) {
        // One past the highest would pass the file-name limit: the lowest place no copy has.
        std::string lowest = "1";
        while (kept->places.contains(lowest))
            lowest = next_place(std::move(lowest));
        renamed = rename_to(lowest);
    }
    // Gone after a rename, unless the rename did nothing (a name of the same file already there):
    // either way no temporary name stays.
    (void)::unlinkat(folder.get(), temp.c_str(), 0);
    if (!renamed)
        return fail(kNotSaved);
    (void)held->io.fsync(folder.get());
    return {};
}

std::expected<void, std::string> check_cache_key(std::string_view cache_key) {
    if (cache_key == "view-preferences" || cache_key == "reader-options")
        return {};
    return fail("Unsupported cache record.");
}

}  // namespace bv::core
