// The framework port when its reader host fails: a host that ends while it lists or identifies,
// a print that ends every host that reads it, and a host that stops (a debugger, a frozen
// cgroup) with requests unanswered. Against libfprint's virtual sensor with storage
// (winbio_fprint_port_fixture.hpp).
#include "platform/winbio/winbio_fprint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/winbio/winbio_fprint_link.hpp"
#include "winbio_fprint_port_fixture.hpp"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;
using namespace test_fprint;

// A host that ends while it lists answers "the host ended"; the next listing finds the reader.
TEST_F(FprintPortTest, AListingWhoseHostEndsAnswersHostEnded) {
    const auto trigger = root.path() / "ends-listing";
    ::setenv("BV_TEST_HOST_ENDS_LISTING", trigger.c_str(), 1);
    end_host();
    std::ofstream(trigger).put('x');
    WinBioUnitSchema* units = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kFprintHostEnded);
    EXPECT_EQ(units, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(std::filesystem::exists(trigger)) << "the host never listed";
    ::unsetenv("BV_TEST_HOST_ENDS_LISTING");
    ASSERT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kSOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(api.free(units), kSOk);
}

// Prints libfprint could not read (or would end its process on) are passed over; the others
// match, and the host lives on.
TEST_F(FprintPortTest, APrintLibfprintCannotReadIsPassedOver) {
    const Uuid alice = enrolled("alice");
    const Bytes good = stored_database()->templates.at(0).print;
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    Bytes flipped = good;
    flipped[3] ^= 0x7F;  // the print's kind
    Bytes unboxed = good;
    unboxed.back() ^= 0xFF;  // the last offset of the print's own data
    const std::vector<Bytes> odd{
        {'F', 'P', '3'},
        {'n', 'o', 't', ' ', 'a'},
        cut(4),
        cut(good.size() / 2),
        cut(good.size() - 1),
        flipped,
        unboxed,
    };
    records::BiometricDatabase record;
    for (const Bytes& print : odd)
        record.templates.push_back({uuid_v4(), 1, print});
    record.templates.push_back({alice, 2, good});
    save_database(record);
    const int host = fprint_host_pid();
    const auto i = identify({"SCAN " + finger_id("alice")});
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
    EXPECT_EQ(fprint_host_pid(), host);
}

// A print whose form is sound but which still ends the host (libfprint aborting on it) ends two
// hosts: it is passed over from then on, in every new host, and the other prints keep matching.
// It stays in the record.
TEST_F(FprintPortTest, APrintThatEndsTheHostTwiceIsPassedOver) {
    const Uuid alice = enrolled("alice");
    const Bytes good = stored_database()->templates.at(0).print;
    save_database({{{uuid_v4(), 1, ends_the_host(good)}, {alice, 2, good}}});

    for (int abort = 0; abort < kFaultsToSkip; ++abort)
        EXPECT_EQ(identify({}).result, kFprintHostEnded) << abort;
    for (const char* round : {"a new host", "after another restart"}) {
        const auto i = identify(stored_scan("alice"));
        EXPECT_EQ(i.result, kSOk) << round;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice) << round;
        end_host();
    }
    EXPECT_EQ(stored_database()->templates.size(), 2u);
}

// A host killed while it reads a print (by anyone: a kill says nothing about the print) fails
// that one operation. The print keeps matching, and the finger enrolled again is the existing
// template, not a second one.
TEST_F(FprintPortTest, AHostKilledWhileReadingAPrintLeavesThePrintInUse) {
    const Uuid alice = enrolled("alice");
    const auto trigger = root.path() / "killed-while-reading";
    ::setenv("BV_TEST_HOST_KILLED_READING", trigger.c_str(), 1);
    end_host();
    for (int kill = 0; kill < kFaultsToSkip; ++kill) {
        std::ofstream(trigger).put('x');
        EXPECT_EQ(identify({}).result, kFprintHostEnded) << kill;
        EXPECT_FALSE(std::filesystem::exists(trigger)) << "the host read no print";
    }
    ::unsetenv("BV_TEST_HOST_KILLED_READING");
    const auto i = identify(stored_scan("alice"));
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
    end_host();
    const auto handle = open();
    const auto again = enroll(handle, 2, stored_scan("alice"));
    close(handle);
    EXPECT_EQ(again.commit, kSOk);
    EXPECT_EQ(again.is_new, kWinBioFalse);
    EXPECT_EQ(uuid_from_guid(again.identity.value.template_guid), alice);
    EXPECT_EQ(stored_database()->templates.size(), 1u);
}

TEST_F(FprintPortTest, AHostEndedDuringAnIdentificationFailsOnlyThatOne) {
    const Uuid alice = enrolled("alice");
    const auto handle = open();
    auto running = start_identify(handle);
    (void)tell("");  // the identification waits for a finger
    end_host();
    EXPECT_EQ(settle(running, handle).result, kFprintHostEnded);
    close(handle);
    const auto i = identify(stored_scan("alice"));
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
}

// A host that takes nothing (stopped, as a debugger or a frozen cgroup stops it) while the
// identification's request is larger than the socket holds: the cancel from the window's loop
// returns at once and the identification answers cancelled within the bound; without a cancel
// the host that takes no frame within the bound is ended.
TEST_F(FprintPortTest, AStoppedHostHoldsNoCallerPastTheBound) {
    const Uuid alice = enrolled("alice");
    records::BiometricDatabase record{{{alice, 2, stored_database()->templates.at(0).print}}};
    for (int i = 0; i < 60; ++i)
        record.templates.push_back({uuid_v4(), 1, Bytes(5000, static_cast<std::uint8_t>(i))});
    save_database(record);
    struct Case {
        const char* name;
        bool cancel;
        HResult result;
    };
    for (const Case& c : {Case{"a cancel from the window's loop", true, kWinBioCanceled},
                          Case{"no cancel", false, kFprintHostEnded}}) {
        // A host of its own, stopped before the request is written.
        (void)identify({"SCAN " + finger_id("nobody")});
        const int host = fprint_host_pid();
        ASSERT_GT(host, 0) << c.name;
        ASSERT_EQ(::kill(host, SIGSTOP), 0);
        const auto handle = open();
        const auto started = std::chrono::steady_clock::now();
        auto running = start_identify(handle);
        // The record is read and the request written as far as the socket takes it; the rest
        // waits (the link's bound has 2 s to run).
        std::this_thread::sleep_for(1s);
        auto from = std::chrono::steady_clock::now();
        if (c.cancel) {
            from = std::chrono::steady_clock::now();
            std::promise<std::chrono::steady_clock::duration> took;
            ASSERT_TRUE(main_loop()->post([&] {
                const auto at = std::chrono::steady_clock::now();
                EXPECT_EQ(api.cancel(handle), kSOk);
                took.set_value(std::chrono::steady_clock::now() - at);
            }));
            auto cancelled = took.get_future();
            ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready) << c.name;
            EXPECT_LT(cancelled.get(), 50ms) << c.name;
        }
        EXPECT_EQ(settle(running, handle).result, c.result) << c.name;
        const auto bound = c.cancel ? kFprintCancelBound : kHostWriteBound;
        EXPECT_LT(std::chrono::steady_clock::now() - (c.cancel ? from : started), bound + 1s)
            << c.name;
        close(handle);
        EXPECT_NE(fprint_host_pid(), host) << c.name << ": the stopped host was ended";
        end_host();
    }
    const auto i = identify(stored_scan("alice"));
    EXPECT_EQ(i.result, kSOk);
    EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
}

// A print passed over after ending two hosts is deleted without libfprint reading it: it leaves
// the record, the sensor's copy goes with it (unless a member's template names that copy too:
// then it stays for that member), the host lives on, and the other members still identify. A
// print that ends hosts while they delete it counts as in an identification: the third delete
// goes through.
TEST_F(FprintPortTest, APrintThatEndedTheHostTwiceCanBeDeleted) {
    struct Case {
        const char* name;
        bool copies_alice;  // the print that ends the host copies alice's sensor copy, not bob's
        bool ended_by_deletes;
    };
    for (const Case& c : {Case{"its own copy on the sensor", false, false},
                          Case{"the copy a member's template names", true, false},
                          Case{"hosts ended while deleting it", false, true}}) {
        database = guid_from_uuid(uuid_v4());
        end_host();
        const std::string alice = std::string(c.name) + " alice";
        const std::string bob = std::string(c.name) + " bob";
        const Uuid alice_id = enrolled(alice);
        // Bob's first touch is the duplicate check against alice's print.
        const auto handle = open();
        const auto e = enroll(handle, 3, scans(bob, 6));
        close(handle);
        ASSERT_EQ(e.commit, kSOk) << c.name;
        const Uuid bob_id = uuid_from_guid(e.identity.value.template_guid);
        auto record = *stored_database();
        ASSERT_EQ(record.templates.size(), 2u) << c.name;
        record.templates[1].print = ends_the_host(record.templates[c.copies_alice ? 0 : 1].print);
        save_database(record);
        for (int abort = 0; abort < kFaultsToSkip; ++abort) {
            const HResult ended =
                c.ended_by_deletes ? delete_template(bob_id) : identify({}).result;
            EXPECT_EQ(ended, kFprintHostEnded) << c.name << " " << abort;
        }
        // A new host's virtual sensor starts empty, where a real one keeps its prints: the test
        // puts them back.
        std::vector<std::string> commands{"INSERT " + finger_id(alice), "SCAN " + finger_id(alice)};
        if (!c.copies_alice)
            commands.insert(commands.begin(), "INSERT " + finger_id(bob));
        ASSERT_EQ(identify(commands).result, kSOk) << c.name;
        auto held = sensor_holds();
        std::sort(held.begin(), held.end());
        const std::vector<std::string> both{finger_id(alice), finger_id(bob)};
        EXPECT_EQ(held, c.copies_alice ? std::vector<std::string>{finger_id(alice)} : both)
            << c.name;
        const int host = fprint_host_pid();

        EXPECT_EQ(delete_template(bob_id), kSOk) << c.name;
        EXPECT_EQ(fprint_host_pid(), host) << c.name << ": the host read the print";
        const auto left = stored_database();
        ASSERT_TRUE(left) << c.name;
        ASSERT_EQ(left->templates.size(), 1u) << c.name;
        EXPECT_EQ(left->templates[0].id, alice_id) << c.name;
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(alice)}) << c.name;
        const auto i = identify({"SCAN " + finger_id(alice)});
        EXPECT_EQ(i.result, kSOk) << c.name;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice_id) << c.name;
        EXPECT_EQ(identify({"SCAN " + finger_id(bob)}).result, kWinBioNoMatch) << c.name;
    }
}

// A host that stops with a close or a removal sent (nobody waits for their answers) is ended
// within the bound: a listing meanwhile answers the readers from the next host within that
// bound, never "busy", and the next operation works.
TEST_F(FprintPortTest, AHostLeavingACloseUnansweredIsEndedWithinTheBound) {
    const Uuid alice = enrolled("alice");
    struct Case {
        const char* name;
        bool removal;  // an enrollment not committed, discarded: its print leaves the sensor
    };
    for (const Case& c : {Case{"a close", false}, Case{"a removal", true}}) {
        const auto handle = open();
        if (c.removal) {
            EXPECT_EQ(enroll(handle, 4, scans("bob", 6), false).captures.back(), kSOk) << c.name;
        } else {
            auto running = start_identify(handle);
            (void)tell("SCAN " + finger_id("nobody"));
            EXPECT_EQ(settle(running, handle).result, kWinBioNoMatch) << c.name;
        }
        const int host = fprint_host_pid();
        ASSERT_GT(host, 0) << c.name;
        ASSERT_EQ(::kill(host, SIGSTOP), 0) << c.name;
        EXPECT_EQ(c.removal ? api.enroll_discard(handle) : api.close_session(handle), kSOk);

        const auto started = std::chrono::steady_clock::now();
        WinBioUnitSchema* units = nullptr;
        std::size_t count = 0;
        EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kSOk) << c.name;
        // Past the bound: ending the stopped host and starting the next one, which under the
        // sanitizers on a busy machine takes more than a second of its own.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kFprintCancelBound + 2s) << c.name;
        EXPECT_EQ(count, 1u) << c.name;
        if (units != nullptr) {
            EXPECT_EQ(api.free(units), kSOk);
        }
        EXPECT_NE(fprint_host_pid(), host) << c.name << ": the stopped host was ended";
        if (c.removal) {
            EXPECT_EQ(api.close_session(handle), kSOk);
        }
        EXPECT_TRUE(sensor_closed()) << c.name;
        const auto i = identify(stored_scan("alice"));
        EXPECT_EQ(i.result, kSOk) << c.name;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice) << c.name;
    }
}

// The processes this one started that still exist (zombies too), other than `except`.
std::vector<int> children_besides(int except) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream rest(line.substr(end + 1));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && std::stoi(name) != except)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Runs `body` on a thread the test never waits for, so a call that never returns fails the test
// instead of holding it.
template <typename Body>
auto unjoined(Body body) -> std::future<decltype(body())> {
    auto answer = std::make_shared<std::promise<decltype(body())>>();
    auto future = answer->get_future();
    std::thread([answer, body = std::move(body)]() mutable {
        try {
            answer->set_value(body());
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    }).detach();
    return future;
}

// A host start whose link cannot make one of its threads (a machine out of threads) fails the
// call that started it, ends and reaps the host it started, and ends the start: a caller that
// waited for it is answered when cancelled, and the next listing starts a host and finds the
// reader.
TEST_F(FprintPortTest, AHostStartThatCannotMakeItsThreadsLeavesNoCallerWaiting) {
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing == 1 ? "the reading thread" : "the writing thread");
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto made = std::make_shared<std::atomic<int>>(0);
        end_host();
        // Fails the `failing`-th thread of the first start only, once the test lets it.
        connect(core::StorageIo{}, [&, made, released](std::function<void()> body) {
            if (++*made == failing) {
                entered.set_value();
                released.wait();
                throw std::system_error(EAGAIN, std::generic_category(), "no thread");
            }
            std::thread(std::move(body)).detach();
        });
        auto starting = unjoined([this] { return listed(); });
        ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

        const auto handle = open();
        auto waiting = unjoined([this, handle] { return start_identify(handle).get(); });
        std::this_thread::sleep_for(100ms);  // it waits for the host being started
        EXPECT_EQ(api.cancel(handle), kSOk);
        const bool answered = waiting.wait_for(2s) == std::future_status::ready;
        release.set_value();
        ASSERT_TRUE(answered) << "the cancel did not reach the caller waiting for the host";
        EXPECT_EQ(waiting.get().result, kWinBioCanceled);

        ASSERT_EQ(starting.wait_for(kPatience), std::future_status::ready)
            << "the call whose start failed never answered";
        const auto failed = starting.get();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), kFprintUnavailable);
        EXPECT_EQ(api.close_session(handle), kSOk);

        const auto found = listed();
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, std::vector<WinBioUnitId>{kVirtualUnit});
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!children_besides(fprint_host_pid()).empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(children_besides(fprint_host_pid()), std::vector<int>{})
            << "the host of the failed start was not reaped";
    }
    connect(core::StorageIo{});
}

}  // namespace
}  // namespace bv::platform
