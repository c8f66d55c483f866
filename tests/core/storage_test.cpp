/*
 * Tests for the protected storage layer: the sealed record format alone, loading or creating the
 * installation key in a fake credential store, and whole saves, loads, deletes and set-asides in a
 * fresh temporary folder for each test. Every folder operation goes through a StorageGuard
 * obtained from lock_storage on a StorageLock. The fixture helpers take a new guard per call, so
 * each guard is released when its statement ends. Failing or killing system calls are injected as
 * StorageIo function pointers passed in ProtectedFolder. Each test checks both the returned
 * sentence and what is left on disk.
 */
#include "core/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "peers/fake_credential_store.hpp"
#include "records/json_value.hpp"
#include "util/base64.hpp"

namespace bv::core {
namespace {

namespace fs = std::filesystem;
using test::FakeCredentialStore;
using namespace std::string_view_literals;

// Two record keys that differ in one character, so a mix-up between their files or seals shows up.
constexpr std::string_view kKeyA = "reader-profiles:6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kKeyB = "reader-profiles:6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// The sentences the storage returns; the tests compare them exactly, so changing one in the
// storage code needs the same change here.
const char* const kUnavailable = "Protected storage is unavailable.";
const char* const kStorageNotVerified = "Protected storage could not be verified.";
const char* const kRecordNotVerified = "Protected record could not be verified.";
const char* const kUnlock =
    "Unlock the operating-system credential store to use protected storage.";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's whole content with the given bytes, creating the file when it is absent.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A deterministic key with every byte set to fill, so two different fills give two distinct keys.
InstallationKey key_of(std::uint8_t fill) {
    InstallationKey key;
    key.bytes.fill(fill);
    return key;
}

class ProtectedStorage : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in place and creates the folder, so each test starts with an
    // empty folder; the lock is made after folder_ is set because it is bound to that path.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "storage-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        lock_ = std::make_unique<StorageLock>(ProtectedFolder{folder_});
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Takes the lock once and hands the guard out by value; callers that pass hold() straight into
    // a storage call release it when that statement ends, so consecutive helpers never hold the
    // lock at the same time.
    StorageGuard hold() {
        auto guard = lock_storage(*lock_);
        EXPECT_TRUE(guard.has_value());
        return std::move(*guard);
    }
    std::expected<std::optional<std::string>, std::string> load(std::string_view key) {
        return load_protected_text(hold(), credentials_, key);
    }
    std::expected<void, std::string> save(std::string_view key, std::string_view text) {
        return save_protected_text(hold(), credentials_, key, text);
    }
    fs::path path_of(std::string_view key) const { return protected_record_path(folder_, key); }
    // Names of the entries with a .tmp extension; a save or set-aside that finished, or failed
    // cleanly, must leave this list empty.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().extension() == ".tmp")
                names.push_back(entry.path().filename());
        return names;
    }

    fs::path folder_;
    std::unique_ptr<StorageLock> lock_;
    FakeCredentialStore credentials_;
};

TEST(ProtectedRecordFormat, SealsAndOpensAtTheSizeBoundaries) {
    const auto key = key_of(7);
    // Covers the empty text, a single byte and the largest allowed text.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kProtectedRecordMax}) {
        const std::string plain(size, 'x');
        auto sealed = seal_protected_record(key, kKeyA, plain);
        ASSERT_TRUE(sealed) << size;
        // Sealing adds 28 bytes at any size: the nonce sits at the front (the ciphertext starts at
        // offset 12 in the damage cases below) and the tag at the end. At kProtectedRecordMax this
        // gives kProtectedFileMax, which the save test checks.
        EXPECT_EQ(sealed->size(), size + 28);
        auto opened = open_protected_record(key, kKeyA, *sealed);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(*opened, plain);
    }
    // One byte past the limit is refused rather than sealed.
    auto too_large = seal_protected_record(key, kKeyA, std::string(kProtectedRecordMax + 1, 'x'));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "Protected record is too large.");

    // A fresh nonce for every seal.
    EXPECT_NE(*seal_protected_record(key, kKeyA, "{}"), *seal_protected_record(key, kKeyA, "{}"));
}

TEST(ProtectedRecordFormat, AnythingButTheSealedBytesUnderTheSameKeysFails) {
    const auto key = key_of(7);
    // One good seal that every case below copies and then damages or opens under other keys.
    const Bytes sealed = *seal_protected_record(key, kKeyA, R"({"a":1})");
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        InstallationKey key;
        std::string_view record_key;
    };
    // The record key is bound into the seal, so the same bytes fail under kKeyB; 27 bytes is one
    // short of the 28-byte overhead; the last case is one byte past the largest file a seal can
    // produce.
    const Case cases[] = {
        {"other record key", [](Bytes&) {}, key, kKeyB},
        {"other installation key", [](Bytes&) {}, key_of(8), kKeyA},
        {"nonce changed", [](Bytes& b) { b[0] ^= 1; }, key, kKeyA},
        {"ciphertext changed", [](Bytes& b) { b[12] ^= 1; }, key, kKeyA},
        {"tag changed", [](Bytes& b) { b.back() ^= 1; }, key, kKeyA},
        {"truncated", [](Bytes& b) { b.pop_back(); }, key, kKeyA},
        {"27 bytes", [](Bytes& b) { b.resize(27); }, key, kKeyA},
        {"over the file limit", [](Bytes& b) { b.resize(kProtectedFileMax + 1); }, key, kKeyA},
    };
    for (const auto& c : cases) {
        Bytes file = sealed;
        c.damage(file);
        auto opened = open_protected_record(c.key, c.record_key, file);
        ASSERT_FALSE(opened) << c.what;
        // Every failure gives the same sentence, so a caller cannot tell a wrong key from damaged
        // bytes.
        EXPECT_EQ(opened.error(), kRecordNotVerified) << c.what;
    }
}

TEST(InstallationKeyStore, ReadsMakesOrRefusesTheKey) {
    // A 32-byte key encodes to 44 characters ending in a single '=' pad; each variant below breaks
    // one rule of standard padded base64.
    const std::string stored = base64_encode(Bytes(32, 0x5a));
    std::string trailing_bits = stored;
    // Index 42 is the last data character; for 32 bytes its lowest two bits must be zero, and 'p'
    // sets one of them, so a strict decoder refuses the text.
    trailing_bits[42] = 'p';
    std::string url_alphabet = base64_encode(Bytes(32, 0xfb));
    // '-' belongs only to the URL-safe alphabet, not to the standard one.
    url_alphabet[0] = '-';
    struct Case {
        const char* what;
        std::optional<CredentialStatus> forced_read;
        std::optional<std::string> secret;
        CredentialWrite write;
        const char* sentence;  // null: the key is returned
        bool writes;
    };
    // forced_read overrides the store's answer to a read, write sets what a write returns, and
    // writes says whether exactly one write is expected. Only a missing entry leads to a write; a
    // stored key that fails to verify is never replaced.
    const Case cases[] = {
        {"stored key", {}, stored, CredentialWrite::ok, nullptr, false},
        {"no entry", {}, {}, CredentialWrite::ok, nullptr, true},
        {"no entry, store refuses", {}, {}, CredentialWrite::failed, kUnlock, true},
        {"store unavailable",
         CredentialStatus::unavailable,
         {},
         CredentialWrite::ok,
         "The operating-system credential store is unavailable.",
         false},
        {"entry locked", CredentialStatus::refused, {}, CredentialWrite::ok, kUnlock, false},
        {"padding missing",
         {},
         stored.substr(0, 43),
         CredentialWrite::ok,
         "The encryption key could not be verified.",
         false},
        {"31 bytes",
         {},
         base64_encode(Bytes(31, 1)),
         CredentialWrite::ok,
         "The encryption key could not be verified.",
         false},
        {"33 bytes",
         {},
         base64_encode(Bytes(33, 1)),
         CredentialWrite::ok,
         "The encryption key could not be verified.",
         false},
        {"non-zero trailing bits",
         {},
         trailing_bits,
         CredentialWrite::ok,
         "The encryption key could not be verified.",
         false},
        {"url alphabet",
         {},
         url_alphabet,
         CredentialWrite::ok,
         "The encryption key could not be verified.",
         false},
    };
    for (const auto& c : cases) {
        FakeCredentialStore store;
        store.force_read(c.forced_read);
        store.force_write(c.write);
        if (c.secret)
            store.set(kInstallationKeyAccount, *c.secret);
        // Either reads and checks the stored key or, when there is no entry, makes a key and
        // writes it; when that write fails, no key is returned.
        auto key = load_installation_key(store);
        EXPECT_EQ(store.writes(), c.writes ? 1 : 0) << c.what;
        if (c.sentence != nullptr) {
            ASSERT_FALSE(key) << c.what;
            EXPECT_EQ(key.error(), c.sentence) << c.what;
            // On failure the stored secret stays exactly as it was, including staying absent.
            EXPECT_EQ(store.secret(kInstallationKeyAccount), c.secret) << c.what;
            continue;
        }
        ASSERT_TRUE(key) << c.what;
        auto now_stored = store.secret(kInstallationKeyAccount);
        ASSERT_TRUE(now_stored) << c.what;
        // A returned key is always the stored one: 44 characters that decode to its 32 bytes.
        EXPECT_EQ(now_stored->size(), 44u) << c.what;
        EXPECT_EQ(base64_decode(*now_stored), Bytes(key->bytes.begin(), key->bytes.end()))
            << c.what;
    }
}

TEST_F(ProtectedStorage, SavesLoadsAndDeletesOneRecord) {
    // A missing record loads as an empty optional, not as an error.
    auto missing = load(kKeyA);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // The key is read only when there is a file to open.
    EXPECT_EQ(credentials_.reads(), 0) << "a missing record reads no key";
    EXPECT_FALSE(credentials_.secret(kInstallationKeyAccount)) << "and makes none";

    ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
    // The second save replaces the first record in place.
    ASSERT_TRUE(save(kKeyA, R"({"v":2})"));
    auto loaded = load(kKeyA);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, R"({"v":2})");

    const fs::path file = path_of(kKeyA);
    EXPECT_EQ(file.parent_path(), folder_);
    // One file per record, directly in the folder: a 64-character name plus ".enc".
    EXPECT_EQ(file.filename().string().size(), 64u + 4u);
    EXPECT_EQ(file.extension(), ".enc");
    // Only the owner may read or write the record file.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // {"v":2} is 7 bytes, plus the 28-byte seal overhead.
    EXPECT_EQ(read_file(file).size(), 7u + 28u);
    EXPECT_TRUE(temporaries().empty());

    ASSERT_TRUE(delete_protected_record(hold(), kKeyA));
    EXPECT_FALSE(fs::exists(file));
    // Deleting is idempotent: a record that is already gone still counts as deleted.
    EXPECT_TRUE(delete_protected_record(hold(), kKeyA)) << "a missing record counts as deleted";
    loaded = load(kKeyA);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
}

TEST_F(ProtectedStorage, LargestRecordRoundTripsAndOneByteMoreKeepsTheOldFile) {
    // Two quotes around kProtectedRecordMax - 2 letters make a JSON string exactly
    // kProtectedRecordMax bytes long, so its sealed file is exactly kProtectedFileMax bytes.
    const std::string largest = "\"" + std::string(kProtectedRecordMax - 2, 'a') + "\"";
    ASSERT_TRUE(save(kKeyA, largest));
    EXPECT_EQ(fs::file_size(path_of(kKeyA)), kProtectedFileMax);
    auto loaded = load(kKeyA);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, largest);

    const std::string before = read_file(path_of(kKeyA));
    // One added space makes the text one byte over the limit; the save fails and the file's bytes
    // stay identical.
    auto too_large = save(kKeyA, largest + " ");
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "Protected record is too large.");
    EXPECT_EQ(read_file(path_of(kKeyA)), before);
}

TEST_F(ProtectedStorage, BadFilesFailWithoutBeingTouched) {
    ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
    const std::string good = read_file(path_of(kKeyA));
    struct Case {
        const char* what;
        std::string bytes;
        const char* sentence;
        bool reads_key;
    };
    std::string flipped = good;
    // Flips one bit inside the 35-byte sealed file, a change that only the seal check can catch.
    flipped[20] ^= 0x40;
    // reads_key says whether the credential store gets read. A file over kProtectedFileMax is
    // refused by its size before any key is read, and it reports the storage, not the record, as
    // unverified. Every shorter file needs the key before it can be judged.
    const Case cases[] = {
        {"27 bytes", good.substr(0, 27), kRecordNotVerified, true},
        {"empty", "", kRecordNotVerified, true},
        {"damaged", flipped, kRecordNotVerified, true},
        {"foreign text", std::string(64, 'z'), kRecordNotVerified, true},
        {"over the file limit", std::string(kProtectedFileMax + 1, 'z'), kStorageNotVerified,
         false},
    };
    for (const auto& c : cases) {
        write_file(path_of(kKeyB), c.bytes);
        const int reads_before = credentials_.reads();
        auto loaded = load(kKeyB);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error(), c.sentence) << c.what;
        EXPECT_EQ(credentials_.reads() > reads_before, c.reads_key) << c.what;
        // A load never rewrites or removes a file it cannot open.
        EXPECT_EQ(read_file(path_of(kKeyB)), c.bytes) << c.what;
    }

    // The same sealed bytes under another record key's name do not open.
    write_file(path_of(kKeyB), good);
    // The good bytes were sealed under kKeyA, so under kKeyB's file name the bound record key no
    // longer matches.
    auto copied = load(kKeyB);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), kRecordNotVerified);
}

TEST_F(ProtectedStorage, DecryptedTextOfAnotherShapeIsRefusedByTheTypedLoad) {
    ASSERT_TRUE(save(kKeyA, R"(["not","an","object"])"));
    // Accepts only a JSON object and returns its member count; the saved JSON array decrypts fine
    // but fails here.
    auto decode_object = [](std::string_view text) -> std::expected<int, std::string> {
        auto value = records::parse_json_value(text);
        if (!value || !value->is_object())
            return std::unexpected(std::string("not an object"));
        return static_cast<int>(value->size());
    };
    // The decoder's own error text is not passed through: the load answers kStorageNotVerified
    // instead.
    auto loaded = load_protected_record(hold(), credentials_, kKeyA, decode_object);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), kStorageNotVerified);

    // A missing record gives an empty optional rather than an error.
    auto absent = load_protected_record(hold(), credentials_, kKeyB, decode_object);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // An encoder that always fails; the save turns its failure into kUnavailable and writes no
    // file.
    auto cannot_write = [](const int&) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("cannot write"));
    };
    auto saved = save_protected_record(hold(), credentials_, kKeyB, 3, cannot_write);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kUnavailable);
    EXPECT_FALSE(fs::exists(path_of(kKeyB)));
}

TEST_F(ProtectedStorage, LinksDirectoriesAndFifosUnderARecordNameAreRefused) {
    ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
    const fs::path target = path_of(kKeyB);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Each case puts something other than a regular file under kKeyB's record name; a link is
    // refused even when it points to a valid record.
    const Case cases[] = {
        {"link to a good record", [&] { fs::create_symlink(path_of(kKeyA), target); }},
        {"dangling link", [&] { fs::create_symlink(folder_ / "nowhere", target); }},
        {"directory", [&] { fs::create_directory(target); }},
        // Opening a FIFO for reading would wait for a writer forever while holding the lock.
        {"fifo", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        c.make();
        auto loaded = load(kKeyB);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error(), kStorageNotVerified) << c.what;
        // symlink_status looks at the name itself, so a dangling link also counts as present; the
        // load must neither remove nor replace it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(target))) << c.what << " is left alone";
        fs::remove(target);
    }
}

TEST_F(ProtectedStorage, MissingCredentialNeverCostsTheFile) {
    ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
    const std::string before = read_file(path_of(kKeyA));
    const auto old_secret = credentials_.secret(kInstallationKeyAccount);

    // A refused credential read fails both the load and the save with the unlock sentence and
    // leaves the stored key alone.
    credentials_.force_read(CredentialStatus::refused);
    auto locked = load(kKeyA);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), kUnlock);
    auto not_saved = save(kKeyA, R"({"v":2})");
    ASSERT_FALSE(not_saved);
    EXPECT_EQ(not_saved.error(), kUnlock);
    EXPECT_EQ(credentials_.secret(kInstallationKeyAccount), old_secret);

    credentials_.force_read(std::nullopt);
    // With the key erased, the load makes a new key that cannot open the old seal: the record
    // reports as unverified, yet its file is kept byte for byte.
    credentials_.erase(kInstallationKeyAccount);
    auto orphaned = load(kKeyA);
    ASSERT_FALSE(orphaned);
    EXPECT_EQ(orphaned.error(), kRecordNotVerified);
    EXPECT_NE(credentials_.secret(kInstallationKeyAccount), old_secret) << "a new key was made";
    EXPECT_EQ(read_file(path_of(kKeyA)), before);
}

// Stand-ins for the system calls of a save. They are plain functions, as the seam holds
// function pointers.
ssize_t failing_write(int, const void*, std::size_t) {
    errno = EIO;
    return -1;
}
// Writes at most 4093 bytes per call, giving a short write whenever more is asked, which a save
// must continue past.
ssize_t trickling_write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, std::min<std::size_t>(size, 4093));
}
// Tells a directory descriptor from a file descriptor, so that each sync fake fails only one of
// the two.
bool is_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
// Fails only flushes of files and passes folder flushes through.
int failing_file_sync(int fd) {
    if (is_folder(fd))
        return ::fsync(fd);
    errno = EIO;
    return -1;
}
// Fails only the folder flush and passes file flushes through.
int failing_folder_sync(int fd) {
    if (!is_folder(fd))
        return ::fsync(fd);
    errno = EIO;
    return -1;
}
int failing_rename(int, const char*, int, const char*) {
    errno = EBUSY;
    return -1;
}

TEST_F(ProtectedStorage, FailedSaveKeepsTheOldRecordAndLeavesNoTemporary) {
    ASSERT_TRUE(save(kKeyA, R"({"v":"old"})"));
    struct Case {
        const char* what;
        StorageIo io;
        const char* sentence;  // null: the save succeeds
    };
    // A failing write, file flush or rename reports an error and keeps the old record; short
    // writes and a failed folder flush still end in a saved record.
    const Case cases[] = {
        {"write fails", {.write = failing_write}, kUnavailable},
        {"file flush fails", {.fsync = failing_file_sync}, kUnavailable},
        {"rename fails", {.renameat = failing_rename}, "Protected storage could not be saved."},
        {"short writes", {.write = trickling_write}, nullptr},
        {"folder flush fails after the rename", {.fsync = failing_folder_sync}, nullptr},
    };
    for (const auto& c : cases) {
        // Each case builds its own StorageLock over the same folder with that case's injected
        // calls.
        StorageLock lock(ProtectedFolder{folder_, c.io});
        auto held = lock_storage(lock);
        ASSERT_TRUE(held);
        // The text names its case, for example {"v":"write fails"}, so a wrong record is easy to
        // spot.
        const std::string text = std::string(R"({"v":")") + c.what + "\"}";
        auto saved = save_protected_text(*held, credentials_, kKeyA, text);
        // Loaded through the same guard, so no other holder can change the record between the save
        // and this check.
        auto loaded = load_protected_text(*held, credentials_, kKeyA);
        ASSERT_TRUE(loaded && *loaded) << c.what;
        if (c.sentence != nullptr) {
            ASSERT_FALSE(saved) << c.what;
            EXPECT_EQ(saved.error(), c.sentence) << c.what;
            EXPECT_EQ(**loaded, R"({"v":"old"})") << c.what;
        } else {
            EXPECT_TRUE(saved) << c.what;
            EXPECT_EQ(**loaded, text) << c.what;
            // Puts the old record back so the next case starts from the same state.
            ASSERT_TRUE(save_protected_text(*held, credentials_, kKeyA, R"({"v":"old"})"));
        }
        // Whatever the outcome, no temporary file may remain after the save.
        EXPECT_TRUE(temporaries().empty()) << c.what;
    }
}

TEST_F(ProtectedStorage, UndeletableRecordIsReported) {
    // A directory under the record name cannot be removed as a record, so the delete must fail
    // with its own sentence.
    fs::create_directory(path_of(kKeyA));
    auto deleted = delete_protected_record(hold(), kKeyA);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "Protected storage could not be cleared.");
}

TEST_F(ProtectedStorage, PoisonedLockStaysBusy) {
    try {
        // The guard is destroyed while the exception unwinds; the test expects that to leave the
        // lock poisoned.
        auto held = hold();
        throw std::runtime_error("fault while holding the storage lock");
    } catch (const std::runtime_error&) {
    }
    // Checked twice to show that the busy state does not clear after one refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = lock_storage(*lock_);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Protected storage is busy.");
    }
}

// A record that cannot be read is kept beside itself byte for byte, and stays in place until a
// save replaces it; a load's failure tells such a record from storage that cannot be used now.
TEST_F(ProtectedStorage, ADamagedRecordIsKeptBesideItself) {
    // 64 bytes that are no seal, so the load fails as a damaged record.
    const std::string foreign(64, 'z');
    write_file(path_of(kKeyA), foreign);
    auto damaged = load(kKeyA);
    ASSERT_FALSE(damaged);
    // protected_record_damaged tells this failure apart from ones where the storage cannot be used
    // right now.
    EXPECT_TRUE(protected_record_damaged(damaged.error()));
    const fs::path beside = path_of(kKeyA).string() + ".damaged";

    // A failed rename keeps nothing and leaves no temporary file.
    {
        // With every rename failing, the set-aside fails, keeps no copy and leaves no temporary
        // file behind.
        StorageLock lock(ProtectedFolder{folder_, {.renameat = failing_rename}});
        auto held = lock_storage(lock);
        ASSERT_TRUE(held);
        EXPECT_FALSE(set_aside_protected_record(*held, kKeyA));
    }
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_TRUE(temporaries().empty());

    ASSERT_TRUE(set_aside_protected_record(hold(), kKeyA));
    // The copy equals the damaged bytes and the original stays in place, so a later load still
    // fails the same way.
    EXPECT_EQ(read_file(beside), foreign);
    EXPECT_EQ(read_file(path_of(kKeyA)), foreign);
    // A save replaces the record but leaves the kept copy alone.
    ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
    EXPECT_EQ(read_file(beside), foreign);
    EXPECT_EQ(**load(kKeyA), R"({"v":1})");
    EXPECT_TRUE(temporaries().empty());

    // Nothing to keep of a record that is not there.
    ASSERT_TRUE(set_aside_protected_record(hold(), kKeyB));
    // Setting aside a missing record succeeds and creates nothing.
    EXPECT_FALSE(fs::exists(path_of(kKeyB).string() + ".damaged"));

    // A refused key read is a failure of the storage, not a damaged record.
    credentials_.force_read(CredentialStatus::refused);
    auto locked = load(kKeyA);
    ASSERT_FALSE(locked);
    EXPECT_FALSE(protected_record_damaged(locked.error()));
}

// A record that cannot be opened or read now (a file another user left, also for root, or a
// failing disk) fails as storage that cannot be used, never as a damaged record.
int refused_open(int, const char*, int) {
    errno = EACCES;
    return -1;
}
ssize_t failing_read(int, void*, std::size_t) {
    errno = EIO;
    return -1;
}

TEST_F(ProtectedStorage, ARecordThatCannotBeReadNowIsNotDamaged) {
    ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
    // One case fails at the open and the other at the read; both must answer kUnavailable and not
    // report a damaged record.
    for (const StorageIo io :
         {StorageIo{.open_record = refused_open}, StorageIo{.read = failing_read}}) {
        StorageLock lock(ProtectedFolder{folder_, io});
        auto held = lock_storage(lock);
        ASSERT_TRUE(held);
        auto loaded = load_protected_text(*held, credentials_, kKeyA);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), kUnavailable);
        EXPECT_FALSE(protected_record_damaged(loaded.error()));
    }
    // Through the fixture's own lock with real calls the record still loads unchanged, so nothing
    // was moved or set aside.
    EXPECT_EQ(**load(kKeyA), R"({"v":1})");
}

// Every set-aside keeps its own copy: a later damage never replaces an earlier one, setting the
// same file aside again keeps nothing more, and no call, repeated or killed at either step, leaves
// a temporary name once the folder is used again (a killed one until the next start prepares the
// folder, as after every killed save).
int killed_before_rename(int, const char*, int, const char*) {
    ::raise(SIGKILL);
    return -1;
}
// The rename really happens before the kill, so the copy is already under its final name.
int killed_after_rename(int from_dir, const char* from, int to_dir, const char* to) {
    const int renamed = ::renameat(from_dir, from, to_dir, to);
    ::raise(SIGKILL);
    return renamed;
}

TEST_F(ProtectedStorage, EverySetAsideKeepsItsOwnCopyAndLeavesNoTemporaryName) {
    const std::string base = path_of(kKeyA).string();
    // Returns, sorted, the suffix after the record's file name of every other entry that starts
    // with it, for example ".damaged" or ".2.damaged".
    const auto kept = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            if (entry.path().string().starts_with(base) && entry.path().string() != base)
                names.push_back(entry.path().string().substr(base.size()));
        std::sort(names.begin(), names.end());
        return names;
    };
    // A record that a save put in place (a file of its own), then damaged.
    const auto damage = [&](const std::string& bytes) {
        // The save first puts a new file in place, so each damage lands in a file that has not
        // been kept yet.
        ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
        write_file(path_of(kKeyA), bytes);
    };

    damage("first damage");
    // Three set-asides of the same damaged file keep one copy: a file already kept is not copied
    // again.
    for (int again = 0; again < 3; ++again)
        ASSERT_TRUE(set_aside_protected_record(hold(), kKeyA));
    EXPECT_EQ(kept(), std::vector<std::string>{".damaged"});
    EXPECT_TRUE(temporaries().empty());

    damage("second damage");
    ASSERT_TRUE(set_aside_protected_record(hold(), kKeyA));
    ASSERT_TRUE(set_aside_protected_record(hold(), kKeyA));
    // A new damage takes the next number, 2, and never overwrites .damaged.
    EXPECT_EQ(kept(), (std::vector<std::string>{".2.damaged", ".damaged"}));
    EXPECT_EQ(read_file(base + ".damaged"), "first damage");
    EXPECT_EQ(read_file(base + ".2.damaged"), "second damage");
    EXPECT_TRUE(temporaries().empty());

    struct Kill {
        const char* what;
        int (*renameat)(int, const char*, int, const char*);
        const char* kept;  // the copy the killed call or the next one makes
    };
    for (const Kill& k : {Kill{"killed before the rename", killed_before_rename, ".3.damaged"},
                          Kill{"killed after the rename", killed_after_rename, ".4.damaged"}}) {
        damage(k.what);
        // EXPECT_EXIT runs the block in a child process; its fake rename raises SIGKILL, so the
        // child never reaches _Exit and no clean-up of its own runs.
        EXPECT_EXIT(
            {
                StorageLock lock(ProtectedFolder{folder_, {.renameat = k.renameat}});
                auto held = lock_storage(lock);
                (void)set_aside_protected_record(*held, kKeyA);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "")
            << k.what;
        // The next start prepares the folder; then the record is found damaged again.
        ASSERT_TRUE(prepare_protected_folder(folder_)) << k.what;
        // Once the folder is prepared, the set-aside finishes the job, and the expected numbered
        // copy must hold this round's damage text.
        ASSERT_TRUE(set_aside_protected_record(hold(), kKeyA)) << k.what;
        EXPECT_TRUE(temporaries().empty()) << k.what;
        EXPECT_EQ(read_file(base + k.kept), k.what) << k.what;
    }
    // The killed calls left no extra copies: exactly four, one per damage.
    EXPECT_EQ(kept(),
              (std::vector<std::string>{".2.damaged", ".3.damaged", ".4.damaged", ".damaged"}));
    EXPECT_EQ(read_file(base + ".damaged"), "first damage");
    EXPECT_EQ(read_file(base + ".2.damaged"), "second damage");
}

// A set-aside goes one past the highest copy kept, however many digits its number has (more than
// any integer type holds too), and never over an earlier copy.
TEST_F(ProtectedStorage, SetAsidesPastAnyNumberOfDigitsKeepEveryCopy) {
    const std::string base = path_of(kKeyA).string();
    const auto copy = [&](std::string_view place) {
        return base + "." + std::string(place) + ".damaged";
    };
    struct Case {
        std::string_view highest, next, after;
    };
    // Highest copy numbers of nine digits, of 2^32 - 1, of 2^64 - 1 and beyond that; the next two
    // set-asides must count on by one in decimal text, carrying into a new digit where needed.
    const Case cases[] = {
        {"999999999", "1000000000", "1000000001"},
        {"4294967295", "4294967296", "4294967297"},
        {"18446744073709551615", "18446744073709551616", "18446744073709551617"},
        {"9999999999999999999999999", "10000000000000000000000000", "10000000000000000000000001"},
    };
    for (const Case& c : cases) {
        // Empties the folder so that each case sees only its own copies.
        for (const auto& entry : fs::directory_iterator(folder_))
            fs::remove(entry.path());
        // Copies that already exist: the unnumbered first copy and one numbered c.highest.
        write_file(base + ".damaged", "first copy");
        write_file(copy(c.highest), "latest copy");
        // Each round puts a fresh file in place by saving, then damages it and sets it aside.
        for (const std::string_view damage : {"next damage", "damage after"}) {
            ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
            write_file(path_of(kKeyA), damage);
            ASSERT_TRUE(set_aside_protected_record(hold(), kKeyA)) << c.highest;
        }
        EXPECT_EQ(read_file(base + ".damaged"), "first copy") << c.highest;
        EXPECT_EQ(read_file(copy(c.highest)), "latest copy") << c.highest;
        EXPECT_EQ(read_file(copy(c.next)), "next damage") << c.highest;
        EXPECT_EQ(read_file(copy(c.after)), "damage after") << c.highest;
        // The record, .damaged, the highest copy and the two new ones make exactly five names.
        const auto names = std::distance(fs::directory_iterator(folder_), fs::directory_iterator());
        EXPECT_EQ(names, 5) << c.highest << ": the record and its four copies, nothing else";
    }
}

// A copy whose number fills the file-name limit: one past it would be too long a name, so the
// next set-asides take the lowest numbers no copy has, and every earlier copy stays.
TEST_F(ProtectedStorage, ASetAsideBesideANameAtTheFileNameLimitTakesTheLowestFreeNumber) {
    const std::string record = path_of(kKeyA).filename().string();
    // room is the number of digits left for the copy number once the record name, the dot and
    // ".damaged" are counted, so the longest name is exactly NAME_MAX characters.
    const std::size_t room = NAME_MAX - record.size() - std::string_view(".").size() -
                             std::string_view(".damaged").size();
    const std::string longest = record + "." + std::string(room, '9') + ".damaged";
    ASSERT_EQ(longest.size(), std::size_t{NAME_MAX});
    write_file(folder_ / longest, "copy at the limit");
    // Copies exist at the unnumbered first place and at 3, so the lowest free numbers are 2 and
    // then 4.
    write_file(folder_ / (record + ".damaged"), "first copy");
    write_file(folder_ / (record + ".3.damaged"), "third copy");
    for (const std::string_view damage : {"next damage", "damage after"}) {
        ASSERT_TRUE(save(kKeyA, R"({"v":1})"));
        write_file(path_of(kKeyA), damage);
        // One past the all-nines number would exceed NAME_MAX, so the set-aside must take 2 and
        // then 4 instead of failing.
        auto kept = set_aside_protected_record(hold(), kKeyA);
        ASSERT_TRUE(kept) << kept.error();
    }
    EXPECT_EQ(read_file(folder_ / longest), "copy at the limit");
    EXPECT_EQ(read_file(folder_ / (record + ".damaged")), "first copy");
    EXPECT_EQ(read_file(folder_ / (record + ".3.damaged")), "third copy");
    EXPECT_EQ(read_file(folder_ / (record + ".2.damaged")), "next damage");
    EXPECT_EQ(read_file(folder_ / (record + ".4.damaged")), "damage after");
    EXPECT_TRUE(temporaries().empty());
}

TEST(CacheKey, OnlyTheTwoKeysByteForByte) {
    struct Case {
        std::string_view key;
        bool allowed;
    };
    // Only "view-preferences" and "reader-options" pass; a changed case, a leading or trailing
    // space, an underscore, the empty key or a trailing NUL (kept in the view by the sv literal)
    // is refused.
    const Case cases[] = {
        {"view-preferences", true},  {"reader-options", true},      {"View-preferences", false},
        {"reader-options ", false},  {" reader-options", false},    {"", false},
        {"view_preferences", false}, {"reader-options\0"sv, false},
    };
    for (const auto& c : cases) {
        auto checked = check_cache_key(c.key);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.key;
        if (!checked) {
            // Every refused key gets the same sentence.
            EXPECT_EQ(checked.error(), "Unsupported cache record.");
        }
    }
}

}  // namespace
}  // namespace bv::core
