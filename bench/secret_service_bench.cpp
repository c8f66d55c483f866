// The protected store's costs against a real Secret Service (run it with
// tests/platform/with_secret_service.sh, which gives it a private bus and a fresh keyring):
// - the installation-key read as the store does it (one search for object paths, then the
//   secret of the first unlocked path, over a kept connection) against the read through
//   libsecret's item objects (a search that builds an object per item, each with its own
//   property fetch and signal subscription, then a secret load);
// - a sealed save and load of a 1 MiB record against a plain write with fsync and a plain read
//   of the same bytes, and the AES-256-GCM decryption of those bytes alone.
// Runs in a fresh folder below the current directory, so that fsync reaches a real disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/storage.hpp"
#include "identity.hpp"
#include "platform/credential_store_secret.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv::core;

constexpr std::string_view kRecordKey = "reader-profiles:6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kService[] = "bench.brelvanta.secret-service";

struct Bench {
    Bench() : credentials(kService) {
        std::string pattern = (fs::current_path() / "secret-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        lock = std::make_unique<StorageLock>(ProtectedFolder{folder});
        record = "\"" + std::string(kProtectedRecordMax - 2, 'a') + "\"";
        // Makes the installation key in the keyring once.
        available = load_installation_key(credentials).has_value();
    }
    ~Bench() { fs::remove_all(folder); }

    fs::path folder;
    std::unique_ptr<StorageLock> lock;
    bv::platform::SecretCredentialStore credentials;
    std::string record;
    bool available = false;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// The read as libsecret's item objects do it, for comparison only.
bool read_through_item_objects() {
    static const std::string name = std::string(bv::identity::kAppIdentifier) + ".Credential";
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = name.c_str();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(query, const_cast<char*>("account"),
                        const_cast<char*>(kInstallationKeyAccount.data()));
    GList* items =
        secret_service_search_sync(service, &schema, query, SECRET_SEARCH_ALL, nullptr, &error);
    bool found = false;
    if (error == nullptr && items != nullptr) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_load_secret_sync(item, nullptr, nullptr)) {
            SecretValue* value = secret_item_get_secret(item);
            found = value != nullptr;
            if (value != nullptr)
                secret_value_unref(value);
        }
    }
    if (error != nullptr)
        g_error_free(error);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(service);
    return found;
}

void BM_KeyReadItemObjects(benchmark::State& state) {
    if (!bench().available)
        return state.SkipWithError("no Secret Service: run under with_secret_service.sh");
    for (auto _ : state) {
        if (!read_through_item_objects())
            state.SkipWithError("read failed");
    }
}

void BM_KeyReadPaths(benchmark::State& state) {
    auto& b = bench();
    if (!b.available)
        return state.SkipWithError("no Secret Service: run under with_secret_service.sh");
    for (auto _ : state) {
        auto read = b.credentials.read(kInstallationKeyAccount);
        if (read.status != CredentialStatus::found)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read);
    }
}

void write_plain(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
}

void BM_ProtectedSave(benchmark::State& state) {
    auto& b = bench();
    if (!b.available)
        return state.SkipWithError("no Secret Service: run under with_secret_service.sh");
    auto held = lock_storage(*b.lock);
    for (auto _ : state) {
        if (!save_protected_text(*held, b.credentials, kRecordKey, b.record))
            state.SkipWithError("save failed");
    }
}

void BM_PlainWriteFsync(benchmark::State& state) {
    auto& b = bench();
    const fs::path path = b.folder / "plain.bin";
    for (auto _ : state)
        write_plain(path, b.record);
}

void BM_ProtectedLoad(benchmark::State& state) {
    auto& b = bench();
    if (!b.available)
        return state.SkipWithError("no Secret Service: run under with_secret_service.sh");
    auto held = lock_storage(*b.lock);
    if (!save_protected_text(*held, b.credentials, kRecordKey, b.record))
        std::abort();
    for (auto _ : state) {
        auto text = load_protected_text(*held, b.credentials, kRecordKey);
        if (!text || !*text)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(text);
    }
}

void BM_PlainRead(benchmark::State& state) {
    auto& b = bench();
    const fs::path path = b.folder / "plain.bin";
    write_plain(path, b.record);
    for (auto _ : state) {
        // A fresh buffer per read, as every load gets.
        std::string buffer(b.record.size(), '\0');
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 ||
            ::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
            std::abort();
        ::close(fd);
        benchmark::DoNotOptimize(buffer);
    }
}

// AES-256-GCM over the record's bytes in place, nothing else: the least any load must spend.
void BM_DecryptionAlone(benchmark::State& state) {
    auto& b = bench();
    std::string buffer = b.record;
    const unsigned char key[32] = {1};
    const unsigned char nonce[12] = {2};
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
        EVP_DecryptUpdate(ctx, nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kRecordKey.data()),
                          static_cast<int>(kRecordKey.size()));
        EVP_DecryptUpdate(ctx, bytes, &len, bytes, static_cast<int>(buffer.size()));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(buffer);
    }
}

BENCHMARK(BM_KeyReadItemObjects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyReadPaths)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtectedSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtectedLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptionAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
