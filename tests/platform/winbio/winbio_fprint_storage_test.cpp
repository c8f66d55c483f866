// The framework port's waits for the protected storage its databases are kept in, while another
// copy of the program keeps it, and a set-aside of the list of databases beside copies that
// fill the file-name limit. Against libfprint's virtual sensor with storage
// (winbio_fprint_port_fixture.hpp).
#include "platform/winbio/winbio_fprint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "peers/folder_keeper.hpp"
#include "winbio_fprint_databases_fixture.hpp"

namespace bv::platform {
namespace {

using namespace test_fprint;
using Clock = std::chrono::steady_clock;

class FprintStorageTest : public FprintDatabasesTest {
  protected:
    // The port on the test's folder with `hold_wait` as the storage's bound.
    void connect_waiting(std::chrono::milliseconds hold_wait) {
        desktop = core::make_desktop(core::DesktopParts{
            nullptr, core::ProtectedFolder{folder, {}, hold_wait}, nullptr, credentials});
        connect_fprint_port(
            FprintPortParts{main_loop(), desktop, "brelvanta-reader-host-test", {}});
    }
};

struct Timed {
    HResult result = kEFail;
    Clock::duration took{};
};

// Three identifications at once while another copy of the program keeps the storage: each waits
// the one bound (not one after another's) and answers that the storage is held elsewhere. Once
// the other copy lets go, an identification works again.
TEST_F(FprintStorageTest, IdentificationsWhileAnotherCopyKeepsTheStorageEachWaitOneBound) {
    constexpr auto kWait = 1000ms;
    const Uuid alice = enrolled("alice");
    connect_waiting(kWait);
    test::FolderKeeper keeper(folder);
    ASSERT_TRUE(keeper.holding());

    std::vector<WinBioSessionHandle> handles;
    std::vector<std::future<Timed>> running;
    for (int use = 0; use < 3; ++use) {
        handles.push_back(open());
        running.push_back(std::async(std::launch::async, [this, handle = handles.back()] {
            const auto start = Clock::now();
            Identified i;
            std::uint32_t reject = 0;
            i.result = api.identify(handle, &i.unit, &i.identity, &i.finger, &reject);
            return Timed{i.result, Clock::now() - start};
        }));
    }
    for (std::size_t use = 0; use < running.size(); ++use) {
        const Timed answer = settle(running[use], handles[use]);
        EXPECT_EQ(answer.result, kFprintStoreHeld) << use;
        EXPECT_GE(answer.took, kWait - 50ms) << use;
        EXPECT_LT(answer.took, kWait + 500ms) << use << ": waited past the one bound";
        close(handles[use]);
    }

    keeper.let_go();
    const auto found = identify({"SCAN " + finger_id("alice")});
    EXPECT_EQ(found.result, kSOk);
    EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), alice);
}

// A clerk's cancel during the wait, at the program's own bound, is answered at once, as a
// cancelled scan: an identification's, and a delete's (nothing deleted).
TEST_F(FprintStorageTest, ACancelDuringTheWaitAnswersAtOnce) {
    const Uuid alice = enrolled("alice");
    connect_waiting(core::kHoldWait);
    test::FolderKeeper keeper(folder);
    ASSERT_TRUE(keeper.holding());
    const auto deleting = [this, alice](WinBioSessionHandle handle) {
        WinBioIdentity identity;
        identity.type = kWinBioIdTypeGuid;
        identity.value.template_guid = guid_from_uuid(alice);
        return api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny);
    };
    const auto identifying = [this](WinBioSessionHandle handle) {
        Identified i;
        std::uint32_t reject = 0;
        return api.identify(handle, &i.unit, &i.identity, &i.finger, &reject);
    };
    const std::function<HResult(WinBioSessionHandle)> operations[] = {identifying, deleting};
    for (const auto& operation : operations) {
        const auto handle = open();
        auto running = std::async(std::launch::async, [&] { return operation(handle); });
        std::this_thread::sleep_for(300ms);
        const auto cancelled = Clock::now();
        EXPECT_EQ(api.cancel(handle), kSOk);
        EXPECT_EQ(settle(running, handle), kWinBioCanceled);
        EXPECT_LT(Clock::now() - cancelled, 500ms) << "the cancel waited for the storage";
        close(handle);
    }
    keeper.let_go();
    ASSERT_TRUE(stored_database());
    EXPECT_EQ(stored_database()->templates.size(), 1u) << "the cancelled delete deleted";
}

// The list of databases found damaged beside a copy whose number fills the file-name limit: the
// damaged list is kept under the lowest free number, every earlier copy stays, and the list is
// begun afresh.
TEST_F(FprintStorageTest, AListSetAsideBesideANameAtTheLimitIsBegunAfresh) {
    const Uuid alice = enrolled("alice");
    const auto list_file = record_file(kListKey);
    const std::string record = list_file.filename().string();
    const std::string longest =
        record + "." + std::string(NAME_MAX - record.size() - 9, '9') + ".damaged";
    ASSERT_EQ(longest.size(), std::size_t{NAME_MAX});
    write_bytes(folder / longest, "copy at the limit");
    write_bytes(folder / (record + ".damaged"), "first copy");
    write_bytes(list_file, std::string(std::filesystem::file_size(list_file), '\x5a'));
    const std::string damaged = file_bytes(list_file);
    connect(core::StorageIo{});

    const auto found = identify({"SCAN " + finger_id("alice")});
    EXPECT_EQ(found.result, kSOk);
    EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), alice);
    const auto list = stored_list();
    ASSERT_TRUE(list) << "the list was not begun afresh";
    EXPECT_TRUE(list->incomplete);
    EXPECT_EQ(list->databases, std::vector<Uuid>{uuid_from_guid(database)});
    EXPECT_EQ(file_bytes(folder / longest), "copy at the limit");
    EXPECT_EQ(file_bytes(folder / (record + ".damaged")), "first copy");
    EXPECT_EQ(file_bytes(folder / (record + ".2.damaged")), damaged);
    EXPECT_TRUE(names_ending(".tmp").empty());
}

}  // namespace
}  // namespace bv::platform
