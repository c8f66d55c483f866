// Cost of protected storage against plain file I/O on the same 1 MiB of bytes in the same
// folder: a save (key read, seal, temporary file, write, fsync, rename, folder fsync) against a
// plain write and fsync, and a load (checks, read, key read, open) against a plain read.
// Runs in a fresh folder below the current directory, so that fsync reaches a real disk rather
// than a tmpfs /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv::core;

constexpr std::string_view kRecordKey = "reader-profiles:6ba7b810-9dad-11d1-80b4-00c04fd430c8";

struct Bench {
    Bench() {
        std::string pattern = (fs::current_path() / "storage-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        lock = std::make_unique<StorageLock>(ProtectedFolder{folder});
        record = "\"" + std::string(kProtectedRecordMax - 2, 'a') + "\"";
    }
    ~Bench() { fs::remove_all(folder); }

    fs::path folder;
    std::unique_ptr<StorageLock> lock;
    bv::test::FakeCredentialStore credentials;
    std::string record;
};

Bench& bench() {
    static Bench instance;
    return instance;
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
    auto held = lock_storage(*b.lock);
    for (auto _ : state) {
        if (!save_protected_text(*held, b.credentials, kRecordKey, b.record))
            state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.record.size()));
}

void BM_PlainWriteFsync(benchmark::State& state) {
    auto& b = bench();
    const fs::path path = b.folder / "plain.bin";
    for (auto _ : state)
        write_plain(path, b.record);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.record.size()));
}

void BM_ProtectedLoad(benchmark::State& state) {
    auto& b = bench();
    auto held = lock_storage(*b.lock);
    if (!save_protected_text(*held, b.credentials, kRecordKey, b.record))
        std::abort();
    for (auto _ : state) {
        auto text = load_protected_text(*held, b.credentials, kRecordKey);
        if (!text || !*text)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.record.size()));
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.record.size()));
}

BENCHMARK(BM_ProtectedSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtectedLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
