// What an identification costs per stored print on an image reader, where libfprint matches on
// the computer, print after print, in the reader host: libfprint's virtual image sensor fed with
// ridge images (peers/ridge_image.hpp), a record of `prints` prints of which the scanned finger's
// is last. "per_print" is the time of one identification divided by the prints it went through;
// "print_bytes" is the size of one stored print and "record_capacity" how many such prints one
// protected record holds. Run from the build folder, beside the reader host
// (brelvanta-reader-host).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/ridge_image.hpp"
#include "peers/temp_folder.hpp"
#include "platform/winbio/winbio_fprint.hpp"
#include "records/biometric_database.hpp"

namespace {

using namespace bv;
using namespace std::chrono_literals;
using platform::WinBioUnitId;

// Builds the whole bed once: the sensor's socket and protected folder in a temporary folder, a
// desktop over a fake credential store, the port connected to it, and two enrolled prints whose
// bytes are kept for every record the benchmark writes.
struct Bed {
    // Members are initialised in declaration order before this body runs, so the socket and folder
    // paths already exist. The environment is set before the port is connected and the first
    // session is opened.
    Bed() {
        ::setenv("FP_VIRTUAL_IMAGE", socket.c_str(), 1);
        ::setenv("FP_DRIVERS_WHITELIST", "virtual_image", 1);
        if (!core::prepare_protected_folder(folder))
            std::abort();
        desktop = core::make_desktop(
            core::DesktopParts{nullptr, core::ProtectedFolder{folder, {}}, nullptr, credentials});
        platform::connect_fprint_port(platform::FprintPortParts{nullptr, desktop});
        alice = enroll(1);
        bob = enroll(2);
        if (alice.empty() || bob.empty())
            std::abort();
    }

    platform::WinBioSessionHandle open() {
        platform::WinBioSessionHandle handle = 0;
        if (api.open_session(platform::kWinBioTypeFingerprint, platform::kWinBioPoolPrivate,
                             platform::kWinBioFlagDefault, &unit, 1, &database, &handle) != 0)
            std::abort();
        return handle;
    }

    void close(platform::WinBioSessionHandle handle) {
        (void)api.enroll_discard(handle);
        (void)api.close_session(handle);
    }

    // The captures block until the sensor gets an image, so they run on another thread. This
    // thread resends the same ridge image while it waits. The print returned is the last template
    // of the stored record, taken as the one just committed; any failure gives an empty print.
    Bytes enroll(unsigned seed) {
        const auto handle = open();
        auto running = std::async(std::launch::async, [&] {
            platform::HResult last = platform::kEFail;
            if (api.enroll_begin(handle, 2, unit) == 0) {
                for (int i = 0; i < platform::kFprintCaptureBudget; ++i) {
                    std::uint32_t reject = 0;
                    last = api.enroll_capture(handle, &reject);
                    // Stops at the first result other than "more data", or when the capture budget
                    // runs out, whichever comes first.
                    if (last != platform::kWinBioMoreData)
                        break;
                }
            }
            platform::WinBioIdentity identity;
            platform::WinBioBool is_new = 0;
            // Commits only when the last capture succeeded; otherwise that capture's failure is
            // returned.
            if (last == 0)
                last = api.enroll_commit(handle, &identity, &is_new);
            return last;
        });
        const auto image = test::ridge_image(seed);
        while (running.wait_for(50ms) != std::future_status::ready)
            (void)test::send_image(socket, image, 200ms);
        const bool done = running.get() == 0;
        close(handle);
        const auto record = stored();
        return done && !record.templates.empty() ? record.templates.back().print : Bytes{};
    }

    // An absent record or a failed load both read as an empty database.
    records::BiometricDatabase stored() {
        auto held = core::lock_storage(desktop->protected_folder);
        auto loaded = core::load_protected_record(
            *held, *credentials, key(),
            [](std::string_view text) { return records::read_biometric_database_text(text); });
        return loaded && *loaded ? **loaded : records::BiometricDatabase{};
    }

    void save(const records::BiometricDatabase& record) {
        auto held = core::lock_storage(desktop->protected_folder);
        if (!held || !core::save_protected_text(*held, *credentials, key(),
                                                records::write_biometric_database_text(record)))
            std::abort();
    }

    // The key comes from this bed's database GUID, so the record saved and loaded here is the one
    // the sessions open against.
    std::string key() const {
        return "biometric-database:" + platform::uuid_from_guid(database).to_string();
    }

    // Bob's finger is scanned; Alice's print fills the record before his.
    records::BiometricDatabase record_of(std::size_t prints) {
        records::BiometricDatabase record;
        for (std::size_t i = 0; i + 1 < prints; ++i)
            record.templates.push_back({uuid_v4(), 1, alice});
        record.templates.push_back({uuid_v4(), 2, bob});
        return record;
    }

    // Counts up while the next size still fits. If 3 prints fit and 4 do not, n goes 1, 2, 3, and
    // 3 is returned. A single print is reported even when it alone does not fit.
    std::size_t capacity() {
        std::size_t n = 1;
        while (records::write_biometric_database_text(record_of(n + 1)).size() <=
               core::kProtectedRecordMax)
            ++n;
        return n;
    }

    const platform::WinBioApi& api = platform::fprint_winbio();
    const WinBioUnitId unit = platform::fprint_unit_id("virtual_image", 0);
    test::TempFolder root{"bv-fprint-bench"};
    std::filesystem::path socket = root.path() / "image";
    std::filesystem::path folder = root.path() / "protected";
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<core::Desktop> desktop;
    platform::WinBioGuid database = platform::guid_from_uuid(uuid_v4());
    Bytes alice;
    Bytes bob;
};

Bed& bed() {
    // Made on first use and never deleted, so every benchmark and argument shares one bed and its
    // enrollments.
    static Bed* made = new Bed;
    return *made;
}

void BM_IdentifyPerStoredImagePrint(benchmark::State& state) {
    Bed& b = bed();
    const auto prints = static_cast<std::size_t>(state.range(0));
    b.save(b.record_of(prints));
    // Seed 2 is Bob's image, the last print in the record.
    const auto scan = test::ridge_image(2);
    for (auto _ : state) {
        const auto handle = b.open();
        auto running = std::async(std::launch::async, [&] {
            platform::WinBioUnitId answered = 0;
            platform::WinBioIdentity identity;
            platform::WinBioSubFactor finger = 0;
            std::uint32_t reject = 0;
            return b.api.identify(handle, &answered, &identity, &finger, &reject);
        });
        // Identify blocks until an image arrives, hence the other thread. A failed send or a
        // nonzero result marks the run as failed.
        if (!test::send_image(b.socket, scan, 10s) || running.get() != 0)
            state.SkipWithError("the scanned finger was not found");
        b.close(handle);
    }
    // Prints times iterations over the elapsed time, inverted, gives seconds per print: for 40
    // prints at 20 ms per identification, 0.5 ms.
    state.counters["per_print"] = benchmark::Counter(
        static_cast<double>(prints),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["print_bytes"] = static_cast<double>(b.alice.size());
    // Computed after the timed loop, so its repeated serialisation stays out of the timings.
    state.counters["record_capacity"] = static_cast<double>(b.capacity());
}
// Real time is used because the work runs on other threads and in the reader host.
BENCHMARK(BM_IdentifyPerStoredImagePrint)
    ->Arg(10)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
