// Opening a protected record from any bytes: refused, or exactly the record that was sealed
// under that record key. Both ways in are tried: the bytes as a file in a protected folder
// (read, size checks, key from the credential store) and the bytes in memory; they agree.
// Sealing fuzz text opens back to it, and one changed byte, another record key or another
// installation key is refused.
//
// Input: one mode byte, then the bytes. An even mode opens the bytes as a file of record key
// (mode / 2) % 2; an odd mode seals the bytes and changes the byte at (mode / 2) of the result.
// The seeds of the even mode were sealed from the two records below with the fixed test key.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/storage.hpp"
#include "fuzz_support.hpp"
#include "peers/fake_credential_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv::core;
using bv::fuzz::check;

struct Sealed {
    std::string_view record_key;
    std::string_view text;
};

// What the seeds hold. Nothing else can open under the test key.
constexpr Sealed kSealed[] = {
    {"reader-profiles:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
     R"({"selected":null,"readers":[],"labels":{}})"},
    {"pending-attendance:6ba7b810-9dad-11d1-80b4-00c04fd430c8:6ba7b811-9dad-11d1-80b4-"
     "00c04fd430c8",
     "[]"},
};

InstallationKey test_key(std::uint8_t fill) {
    InstallationKey key;
    key.bytes.fill(fill);
    return key;
}

// A protected folder of this process, removed at exit, and a credential store holding the key.
struct Store {
    fs::path folder;
    bv::test::FakeCredentialStore credentials;
    std::unique_ptr<StorageLock> lock;

    Store() {
        std::string pattern = (fs::temp_directory_path() / "bv-fuzz-protected-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            bv::fuzz::fail("a scratch protected folder can be made");
        folder = pattern;
        credentials.set(kInstallationKeyAccount, bv::base64_encode(test_key(0x42).bytes));
        lock = std::make_unique<StorageLock>(ProtectedFolder{folder});
    }
    ~Store() { fs::remove_all(folder); }
};

Store& store() {
    static Store s;
    return s;
}

void open_any(std::string_view record_key, std::string_view bytes) {
    auto opened = open_protected_record(test_key(0x42), record_key, bv::as_bytes(bytes));
    if (opened) {
        bool known = false;
        for (const Sealed& s : kSealed)
            known = known || (s.record_key == record_key && s.text == *opened);
        check(known, "only a record that was sealed under its key opens");
    }

    Store& st = store();
    const fs::path file = protected_record_path(st.folder, record_key);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto held = lock_storage(*st.lock);
    check(held.has_value(), "the storage lock is free");
    auto loaded = load_protected_text(*held, st.credentials, record_key);
    check(loaded.has_value() == opened.has_value(), "a file opens as its bytes do");
    if (loaded)
        check(*loaded && **loaded == *opened, "a file opens to what its bytes open to");
    fs::remove(file);
}

void seal_and_open(std::size_t position, std::string_view text) {
    const InstallationKey key = test_key(0x42);
    const std::string_view record_key = kSealed[0].record_key;
    auto sealed = seal_protected_record(key, record_key, text);
    check(sealed.has_value(), "a record of any text seals");
    auto opened = open_protected_record(key, record_key, *sealed);
    check(opened && *opened == text, "a sealed record opens to its text");
    check(!open_protected_record(key, kSealed[1].record_key, *sealed),
          "a record does not open under another record key");
    check(!open_protected_record(test_key(0x43), record_key, *sealed),
          "a record does not open under another key");
    bv::Bytes changed = *sealed;
    changed[position % changed.size()] ^= 0x01;
    check(!open_protected_record(key, record_key, changed), "a changed byte is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const std::string_view rest = bv::fuzz::as_text(data + 1, size - 1);
    if (mode % 2 == 0)
        open_any(kSealed[(mode / 2) % 2].record_key, rest);
    else
        seal_and_open(mode / 2, rest);
    return 0;
}
