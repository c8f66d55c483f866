// The framework port when requests arrive together: at a host that is just starting (a fresh one,
// or the next one after a host was ended for a request it left unanswered), and from two sessions
// on one unit, one waiting for a finger while the other's operations wait behind it. Against
// libfprint's virtual sensor with storage (winbio_fprint_port_fixture.hpp).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/winbio/winbio_fprint.hpp"
#include "winbio_fprint_port_fixture.hpp"

namespace {

// Every reader host this process starts, counted where the process is made: a host started and
// ended at once counts too.
std::atomic<int> hosts_spawned{0};

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                          const posix_spawnattr_t*, char* const[], char* const[]);
    static const auto next = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
    if (const char* name = std::strrchr(path, '/');
        name != nullptr && std::strcmp(name + 1, "brelvanta-reader-host-test") == 0)
        ++hosts_spawned;
    return next(pid, path, actions, attributes, argv, envp);
}

namespace bv::platform {
namespace {

using namespace std::chrono_literals;
using namespace test_fprint;

class FprintTogetherTest : public FprintPortTest {
  protected:
    WinBioSessionHandle open_on(const WinBioGuid& on) {
        WinBioSessionHandle handle = 0;
        EXPECT_EQ(api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault,
                                   &kVirtualUnit, 1, &on, &handle),
                  kSOk);
        return handle;
    }
};

// Listings and an identification that reach a host together while it starts wait for its
// readers to be known: every listing names the reader and the identification finds the finger,
// and the callers that found no host start one between them. Once at a fresh host; once when
// the listings that waited on a host that left a close unanswered ask the next host together.
TEST_F(FprintTogetherTest, RequestsArrivingTogetherAtAStartingHostFindTheReader) {
    const Uuid alice = enrolled("alice");
    constexpr int kListings = 8;
    struct Case {
        const char* name;
        bool after_an_unanswered_close;
    };
    for (const Case& c :
         {Case{"a fresh host", false}, Case{"the next host after one ended for a close", true}}) {
        int stopped = 0;
        if (c.after_an_unanswered_close) {
            const auto handle = open();
            auto running = start_identify(handle);
            (void)tell("SCAN " + finger_id("nobody"));
            EXPECT_EQ(settle(running, handle).result, kWinBioNoMatch) << c.name;
            stopped = fprint_host_pid();
            ASSERT_GT(stopped, 0) << c.name;
            ASSERT_EQ(::kill(stopped, SIGSTOP), 0) << c.name;
            EXPECT_EQ(api.close_session(handle), kSOk) << c.name;
        } else {
            end_host();
        }
        hosts_spawned = 0;
        std::latch go(kListings + 1);
        std::vector<std::future<std::expected<std::vector<WinBioUnitId>, HResult>>> listings;
        for (int i = 0; i < kListings; ++i)
            listings.push_back(std::async(std::launch::async, [&] {
                go.arrive_and_wait();
                return listed();
            }));
        auto identified = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            // After a close left unanswered the identification follows the stopped host's end
            // (its process gone, so the sensor's socket is the next host's), as the listings'
            // second try does.
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (stopped != 0 && ::kill(stopped, 0) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            return identify(stored_scan("alice"));
        });
        for (auto& listing : listings) {
            ASSERT_EQ(listing.wait_for(3 * kPatience), std::future_status::ready) << c.name;
            const auto units = listing.get();
            ASSERT_TRUE(units) << c.name << ": " << std::hex << units.error();
            EXPECT_EQ(*units, std::vector<WinBioUnitId>{kVirtualUnit}) << c.name;
        }
        ASSERT_EQ(identified.wait_for(3 * kPatience), std::future_status::ready) << c.name;
        const auto i = identified.get();
        EXPECT_EQ(i.result, kSOk) << c.name;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice) << c.name;
        EXPECT_EQ(hosts_spawned, 1) << c.name;
        EXPECT_NE(fprint_host_pid(), stopped) << c.name;
    }
}

// Session A waits for a finger; sessions of B's queue an identification, an enrollment and a
// delete on the same unit behind it, and are cancelled and closed. Their cancels end only their
// own operations, at once: A still finds the finger touched after the cancels' bound, in the same
// host. Also when the host is stopped while the cancels are sent: the link does not count their
// bound while A runs ahead of them, and once the host goes on it answers them.
TEST_F(FprintTogetherTest, CancellingQueuedOperationsLeavesAnotherSessionsWaitRunning) {
    const Uuid alice = enrolled("alice");
    struct Case {
        const char* name;
        bool stopped;
    };
    for (const Case& c : {Case{"a running host", false}, Case{"a host stopped meanwhile", true}}) {
        const auto a = open();
        auto waiting = start_identify(a);
        (void)tell("");  // A's identification holds the unit
        const int host = fprint_host_pid();

        const auto identifying = open();
        const auto enrolling = open_on(guid_from_uuid(uuid_v4()));  // no prints: stages at once
        const auto deleting = open();
        std::vector<std::future<HResult>> queued;
        queued.push_back(std::async(std::launch::async, [&] {
            WinBioUnitId unit = 0;
            WinBioIdentity identity;
            WinBioSubFactor finger = 0;
            std::uint32_t reject = 0;
            return api.identify(identifying, &unit, &identity, &finger, &reject);
        }));
        queued.push_back(std::async(std::launch::async, [&] {
            std::uint32_t reject = 0;
            const HResult began = api.enroll_begin(enrolling, 3, kVirtualUnit);
            return began == kSOk ? api.enroll_capture(enrolling, &reject) : began;
        }));
        queued.push_back(std::async(std::launch::async, [&] {
            WinBioIdentity identity;
            identity.type = kWinBioIdTypeGuid;
            identity.value.template_guid = guid_from_uuid(alice);
            return api.delete_template(deleting, kVirtualUnit, &identity, kWinBioSubtypeAny);
        }));
        // Time for the three requests to reach the host and queue there; should one come later,
        // it is cancelled before it is sent, which A must survive as well.
        std::this_thread::sleep_for(500ms);
        if (c.stopped) {
            ASSERT_EQ(::kill(host, SIGSTOP), 0);
        }
        const auto cancelled = std::chrono::steady_clock::now();
        for (const auto handle : {identifying, enrolling, deleting})
            EXPECT_EQ(api.cancel(handle), kSOk) << c.name;
        for (const auto handle : {identifying, enrolling, deleting})
            EXPECT_EQ(api.close_session(handle), kSOk) << c.name;
        const auto answered = [&] {
            for (auto& operation : queued) {
                ASSERT_EQ(operation.wait_for(kPatience), std::future_status::ready) << c.name;
                EXPECT_EQ(operation.get(), kWinBioCanceled) << c.name;
            }
        };
        // An operation that had not started is answered at once.
        if (!c.stopped)
            answered();
        std::this_thread::sleep_until(cancelled + kFprintCancelBound + 500ms);
        EXPECT_EQ(fprint_host_pid(), host) << c.name;
        if (c.stopped) {
            ASSERT_EQ(::kill(host, SIGCONT), 0);
            answered();
        }
        (void)tell("SCAN " + finger_id("alice"));
        const auto i = settle(waiting, a);
        EXPECT_EQ(i.result, kSOk) << c.name;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice) << c.name;
        close(a);
        EXPECT_EQ(fprint_host_pid(), host) << c.name;
        ASSERT_TRUE(stored_database());
        EXPECT_EQ(stored_database()->templates.size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace bv::platform
