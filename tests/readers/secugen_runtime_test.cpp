/*
 * Tests finding, verifying, loading and closing the SecuGen runtime libraries, and the mapping of
 * runtime codes to sentences and failure kinds. Most tests use the SecugenInstallation fixture:
 * they copy the standin libraries into the bundled or the system folder, call load_secugen_runtime
 * with the fixture's places, and read the standin's log of calls and library load events. A loaded
 * runtime holds a session that is created, initialized, given its template format and checked for
 * a template size of 400. Closing it closes the device, terminates the session and unloads the
 * libraries in reverse load order. Some tests need root or the root of a user namespace, because
 * the owners of folders are checked.
 */
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "identity.hpp"
#include "namespace_root.hpp"
#include "readers/secugen_runtime.hpp"
#include "secugen_installation_fixture.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::readers {
namespace {

namespace fs = std::filesystem;
using test::SecugenStandIn;

constexpr const char* kNotApproved =
    "This SecuGen runtime version has not been approved. Install the supported FDx 4.21 x64 "
    "runtime or contact Brelvanta.";
constexpr const char* kMissing =
    "The approved SecuGen runtime is missing. Reinstall Brelvanta Gym and check the reader's "
    "manufacturer driver.";
constexpr const char* kDisconnected =
    "The SecuGen reader is disconnected. Reconnect it and try again.";
constexpr const char* kGeneric =
    "The SecuGen driver could not complete this operation. Check its approved driver and "
    "reconnect the reader.";

bool loaded_under(const std::string& name) {
    // RTLD_NOLOAD returns a handle only when the library is already in the process. The reference
    // this takes is dropped at once, so the probe itself never keeps a library loaded.
    void* probe = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (probe != nullptr)
        ::dlclose(probe);
    return probe != nullptr;
}

std::vector<int> call_kinds(const std::vector<sgfake_entry>& log) {
    std::vector<int> kinds;
    for (const auto& e : log)
        kinds.push_back(e.call);
    return kinds;
}

// The runtime calls of the log, without the library events.
std::vector<sgfake_entry> runtime_calls(const std::vector<sgfake_entry>& log) {
    // Leaves out both library events so that tests can count and index the runtime calls alone.
    std::vector<sgfake_entry> calls;
    for (const auto& e : log) {
        if (e.call != SGFAKE_LIBRARY_LOADED && e.call != SGFAKE_LIBRARY_UNLOADED)
            calls.push_back(e);
    }
    return calls;
}

// The library events of the log, as (loaded?, library) pairs. libsgnfiq.so, which never leaves
// memory once loaded, reports its one load only in the process's first operation: it is left out.
std::vector<std::pair<bool, int>> library_events(const std::vector<sgfake_entry>& log) {
    // Keeps only the load and unload events, as pairs of loaded-or-not and library.
    std::vector<std::pair<bool, int>> events;
    for (const auto& e : log) {
        if ((e.call == SGFAKE_LIBRARY_LOADED || e.call == SGFAKE_LIBRARY_UNLOADED) &&
            e.library != SGFAKE_SGNFIQ) {
            events.emplace_back(e.call == SGFAKE_LIBRARY_LOADED, e.library);
        }
    }
    return events;
}

// Dependencies first: the main library after the three it needs, the family's library last.
const std::vector<std::pair<bool, int>> kLoadedAll = {
    {true, SGFAKE_SGIMAGE}, {true, SGFAKE_SGFPAMX}, {true, SGFAKE_SGFPLIB}, {true, SGFAKE_SGFDU03}};
// The unloads mirror the loads in reverse: the family's library goes first and libsgimage last.
const std::vector<std::pair<bool, int>> kLoadedAndReleasedAll = {
    {true, SGFAKE_SGIMAGE},  {true, SGFAKE_SGFPAMX},  {true, SGFAKE_SGFPLIB},
    {true, SGFAKE_SGFDU03},  {false, SGFAKE_SGFDU03}, {false, SGFAKE_SGFPLIB},
    {false, SGFAKE_SGFPAMX}, {false, SGFAKE_SGIMAGE}};

// Covers the four libraries that are unloaded; libsgnfiq is left out because it stays in memory.
bool nothing_loaded() {
    return !SecugenStandIn::loaded(SGFAKE_SGIMAGE) && !SecugenStandIn::loaded(SGFAKE_SGFPAMX) &&
           !SecugenStandIn::loaded(SGFAKE_SGFPLIB) && !SecugenStandIn::loaded(SGFAKE_SGFDU03);
}

using Installation = test::SecugenInstallation;

TEST_F(Installation, TheBundledFolderIsFoundInItsCanonicalForm) {
    // Whether the executable is reached directly or through the AppLink symlink, the resolved
    // folder is the canonical one inside App.
    test::copy_standins(runtime_);
    fs::create_symlink(app_, root_.path() / "AppLink");
    SecugenPlaces through_link = places();
    through_link.executable = (root_.path() / "AppLink" / "brelvanta_vkm_desktop").string();

    for (const SecugenPlaces& p : {places(), through_link}) {
        auto dir = resolve_secugen_runtime_dir(p);
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, fs::canonical(runtime_).string());
    }
}

// Installed, the executable is <prefix>/bin/<name> and the runtime lies in the program's own
// library folder; a runtime folder beside the executable is not the installation's.
TEST_F(Installation, AnInstalledProgramFindsTheRuntimeInItsLibraryFolder) {
    // The runtime lies under lib/<app identifier>. The resources folder created beside bin is a
    // decoy that must not be chosen.
    const fs::path prefix = root_.path() / "prefix";
    const fs::path installed = prefix / "lib" / std::string(identity::kAppIdentifier) /
                               "resources" / "secugen" / "4.21" / "x64";
    fs::create_directories(installed);
    fs::create_directories(prefix / "bin" / "resources" / "secugen" / "4.21" / "x64");

    auto dir = resolve_secugen_runtime_dir(
        {(prefix / "bin" / "brelvanta-vkm").string(), system_.string()});
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fs::canonical(installed).string());
}

TEST_F(Installation, FolderTable) {
    fs::create_directories(system_);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> executable;  // nullopt: the default executable
        std::string system_folder;
        std::expected<std::string, std::string> expected;
    };
    const fs::path elsewhere = root_.path() / "elsewhere";
    // The "/./" suffix shows the system folder is returned exactly as given, not made canonical.
    const std::string unchanged_system = system_.string() + "/./";
    // The first two cases fail before any folder is looked at. A folder without x64 counts as
    // incomplete and falls back to the system folder. Any link inside the bundled path is refused
    // with no fallback, even a link pointing inside the installation.
    const std::vector<Case> cases = {
        {"no executable path", [] {}, std::string(), system_.string(),
         std::unexpected("The Brelvanta installation directory is unavailable.")},
        {"a relative executable path", [] {}, std::string("App/brelvanta_vkm_desktop"),
         system_.string(), std::unexpected("The Brelvanta installation directory is unavailable.")},
        {"no bundled folder: the system folder as it stands", [] {}, std::nullopt, unchanged_system,
         unchanged_system},
        {"an incomplete bundled folder falls back too",
         [&] { fs::create_directories(app_ / "resources" / "secugen" / "4.21"); }, std::nullopt,
         system_.string(), system_.string()},
        {"no bundled folder and no system folder", [] {}, std::nullopt, std::string(),
         std::unexpected("The Windows runtime directory is unavailable.")},
        {"a linked part is not trusted and never falls back",
         [&] {
             fs::create_directories(elsewhere / "secugen" / "4.21" / "x64");
             fs::create_directories(app_ / "resources");
             fs::create_directory_symlink(elsewhere / "secugen", app_ / "resources" / "secugen");
         },
         std::nullopt, system_.string(),
         std::unexpected("The bundled SecuGen runtime directory could not be trusted.")},
        {"a linked last part",
         [&] {
             fs::create_directories(elsewhere / "x64");
             fs::create_directories(app_ / "resources" / "secugen" / "4.21");
             fs::create_directory_symlink(elsewhere / "x64", runtime_);
         },
         std::nullopt, system_.string(),
         std::unexpected("The bundled SecuGen runtime directory could not be trusted.")},
        {"a link to a folder inside the installation is still a link",
         [&] {
             fs::create_directories(app_ / "real" / "secugen" / "4.21" / "x64");
             fs::create_directory_symlink(app_ / "real", app_ / "resources");
         },
         std::nullopt, system_.string(),
         std::unexpected("The bundled SecuGen runtime directory could not be trusted.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first clears the resources, real and elsewhere folders, so links made by an
        // earlier case cannot affect the next.
        fs::remove_all(app_ / "resources");
        fs::remove_all(app_ / "real");
        fs::remove_all(elsewhere);
        c.arrange();
        SecugenPlaces p = places();
        if (c.executable)
            p.executable = c.executable->empty() ? std::nullopt : c.executable;
        p.system_folder = c.system_folder;
        EXPECT_EQ(resolve_secugen_runtime_dir(p), c.expected);
    }
}

// Components are compared rather than string prefixes, so /opt/App2 and /opt/Ap lie outside
// /opt/App even though their text shares its start, and letter case matters.
TEST(SecugenRuntimeFolder, ContainmentIsComparedPartByPart) {
    struct Case {
        const char* inner;
        const char* outer;
        bool inside;
    };
    const Case cases[] = {
        {"/opt/App/resources/secugen/4.21/x64", "/opt/App", true},
        {"/opt/App", "/opt/App", true},
        {"/opt/App2/resources/secugen/4.21/x64", "/opt/App", false},
        {"/opt/Ap", "/opt/App", false},
        {"/opt", "/opt/App", false},
        {"/srv/App/resources", "/opt/App", false},
        {"/opt/app/resources", "/opt/App", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_lies_within(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
}

TEST_F(Installation, LoadsOpensAndClosesTheSessionThenLeavesMemory) {
    test::copy_standins(runtime_);
    std::vector<std::string> names;
    {
        auto runtime = load_secugen_runtime(places());
        ASSERT_TRUE(runtime) << runtime.error().message;
        EXPECT_NE(runtime->handle(), nullptr);
        const SgfpmDeviceInfo zero{};
        // The device information stays all zero, because loading opens no device.
        EXPECT_EQ(std::memcmp(&runtime->device(), &zero, sizeof zero), 0);
        names = runtime->library_load_names();
        // Five names are loaded, though only four are tracked by the load events; libsgnfiq's
        // single load appears only in the process's first operation.
        ASSERT_EQ(names.size(), 5u);
        for (const auto& name : names)
            EXPECT_TRUE(loaded_under(name)) << name;

        const auto log = standin_.log();
        EXPECT_EQ(library_events(log), kLoadedAll);
        const auto calls = runtime_calls(log);
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].call, SGFAKE_CREATE);
        EXPECT_EQ(calls[0].handle, 0u) << "the handle is null before the call";
        EXPECT_EQ(calls[1].call, SGFAKE_INIT);
        // SGFPM_Init is given 255, and the format 0x0200 is set next; the size query must answer
        // 400.
        EXPECT_EQ(calls[1].args[0], 255u);
        EXPECT_EQ(calls[2].call, SGFAKE_SET_TEMPLATE_FORMAT);
        EXPECT_EQ(calls[2].args[0], 0x0200u);
        EXPECT_EQ(calls[3].call, SGFAKE_GET_MAX_TEMPLATE_SIZE);
        EXPECT_EQ(calls[3].args[0], 0u) << "all 8 bytes of the size are 0 before the call";
        EXPECT_EQ(calls[3].args[1], 400u);
        // Every call after SGFPM_Create uses the handle that Create wrote through its first
        // argument.
        for (std::size_t i = 1; i < 4; ++i)
            EXPECT_EQ(calls[i].handle, calls[0].args[0]);
    }
    const auto log = standin_.log();
    const std::vector<int> kinds = call_kinds(runtime_calls(log));
    // After the four setup calls, leaving scope runs only the device close and then terminate.
    EXPECT_EQ(std::vector<int>(kinds.begin() + 4, kinds.end()),
              (std::vector<int>{SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}));
    EXPECT_EQ(library_events(log), kLoadedAndReleasedAll);
    for (const auto& name : names) {
        if (name != names[2]) {  // libsgnfiq.so stays
            EXPECT_FALSE(loaded_under(name)) << name;
        }
    }
    EXPECT_TRUE(nothing_loaded());
}

TEST_F(Installation, CloseIsIdempotentAndAMovedRuntimeClosesOnce) {
    test::copy_standins(runtime_);
    auto runtime = load_secugen_runtime(places());
    ASSERT_TRUE(runtime);
    // Moving hands over the session. Closing the moved runtime twice still closes the device once
    // and terminates once, and afterwards it holds no handle and no library names.
    SecugenRuntime moved = std::move(*runtime);
    close_secugen_runtime(moved);
    close_secugen_runtime(moved);
    EXPECT_EQ(moved.handle(), nullptr);
    EXPECT_TRUE(moved.library_load_names().empty());
    EXPECT_EQ(standin_.calls(SGFAKE_TERMINATE).size(), 1u);
    EXPECT_EQ(standin_.calls(SGFAKE_CLOSE_DEVICE).size(), 1u);
    EXPECT_TRUE(nothing_loaded());
}

TEST_F(Installation, TheProgramsOwnPlacesFindTheStandInsBesideTheTestExecutable) {
    // With no places given, the program's own executable location is used; the loaded files are
    // the ones beside the test executable.
    auto runtime = load_secugen_runtime();
    ASSERT_TRUE(runtime) << runtime.error().message;
}

TEST_F(Installation, WithoutABundledFolderTheSystemFolderIsUsed) {
    // The system folder's files are root's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    test::copy_standins(system_);
    {
        auto runtime = load_secugen_runtime(places());
        ASSERT_TRUE(runtime) << runtime.error().message;
    }
    // Removing one library from the system folder yields kMissing with no code.
    fs::remove(system_ / "libsgfpamx.so");
    auto runtime = load_secugen_runtime(places());
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, kMissing);
    EXPECT_EQ(runtime.error().code, std::nullopt);

    // With the whole system folder gone, the message is the same kMissing.
    fs::remove_all(system_);
    auto none = load_secugen_runtime(places());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, kMissing);
}

TEST_F(Installation, ALibraryThatFailsItsChecksLoadsNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message;
    };
    // A changed byte fails the digest check with kNotApproved; a missing further library or a
    // missing dependency gives kMissing.
    const Case cases[] = {
        {"a changed byte in the main library",
         [&] {
             std::fstream main(runtime_ / "libsgfplib.so",
                               std::ios::in | std::ios::out | std::ios::binary);
             main.seekp(100);
             main.put('\x7f');
         },
         kNotApproved},
        {"a further library missing", [&] { fs::remove(runtime_ / "libsgfdu03.so"); }, kMissing},
        {"a dependency of the main library missing", [&] { fs::remove(runtime_ / "libsgnfiq.so"); },
         kMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh standin per case, so the log holds only this case's events.
        SecugenStandIn standin;
        test::copy_standins(runtime_);
        c.arrange();
        auto runtime = load_secugen_runtime(places());
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message, c.message);
        EXPECT_EQ(runtime.error().code, std::nullopt);
        // No library load event at all, so the files are checked before anything is loaded.
        EXPECT_TRUE(library_events(standin.log()).empty());
        EXPECT_TRUE(nothing_loaded());
    }
}

TEST_F(Installation, EntryPointsComeFromTheMainLibraryOnly) {
    test::copy_standins(runtime_);
    auto libraries = load_approved_runtime(fs::canonical(runtime_).string());
    ASSERT_TRUE(libraries) << libraries.error();
    // An entry looked up in libsgimage fails even though the name is SGFPM_Create; entries resolve
    // from libsgfplib only.
    auto missing = resolve_sgfpm_entry(*libraries->member("libsgimage.so"), "SGFPM_Create");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The SecuGen runtime does not expose the required FDx interface.");
    EXPECT_TRUE(resolve_sgfpm_entry(*libraries->member("libsgfplib.so"), "SGFPM_MatchTemplate"));
}

TEST_F(Installation, SessionFailuresCloseWhatWasOpened) {
    test::copy_standins(runtime_);
    struct Case {
        const char* name;
        std::function<void(SecugenStandIn&)> script;
        std::string message;
        std::optional<std::uint32_t> code;
        // The calls after SGFPM_Create, in order.
        std::vector<int> after_create;
    };
    // Worked cases: Create answering 55 with no handle calls nothing more. Code 2 with a handle
    // calls only terminate. Code 0 with no handle is an invalid session without a code. Later
    // failures close the device and then terminate. A size of 2^32+400 is refused even though its
    // low half is 400. An Init code of 2^32 reports 0xFFFFFFFF, so a nonzero wide code is never
    // taken as success.
    const std::vector<Case> cases = {
        {"Create answers 55 with no handle",
         [](SecugenStandIn& s) { s.push_code(SGFAKE_CREATE, 55); },
         kDisconnected,
         55,
         {}},
        {"Create answers 2 and leaves a handle",
         [](SecugenStandIn& s) {
             s.push_code(SGFAKE_CREATE, 2);
             s.set_create_handle(SGFAKE_HANDLE_ALWAYS);
         },
         kGeneric,
         2,
         {SGFAKE_TERMINATE}},
        {"Create answers 0 and no handle",
         [](SecugenStandIn& s) { s.set_create_handle(SGFAKE_HANDLE_NEVER); },
         "The SecuGen runtime returned an invalid session.",
         std::nullopt,
         {}},
        {"Init answers 56",
         [](SecugenStandIn& s) { s.push_code(SGFAKE_INIT, 56); },
         "The SecuGen driver or matching runtime is missing or incompatible. Ask the owner to "
         "install its approved x64 runtime.",
         56,
         {SGFAKE_INIT, SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}},
        {"SetTemplateFormat answers 61",
         [](SecugenStandIn& s) { s.push_code(SGFAKE_SET_TEMPLATE_FORMAT, 61); },
         "This reader does not support the required SecuGen interface.",
         61,
         {SGFAKE_INIT, SGFAKE_SET_TEMPLATE_FORMAT, SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}},
        {"GetMaxTemplateSize answers 3",
         [](SecugenStandIn& s) { s.push_code(SGFAKE_GET_MAX_TEMPLATE_SIZE, 3); },
         kGeneric,
         3,
         {SGFAKE_INIT, SGFAKE_SET_TEMPLATE_FORMAT, SGFAKE_GET_MAX_TEMPLATE_SIZE,
          SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}},
        {"a template size other than 400",
         [](SecugenStandIn& s) { s.set_max_template_size(401); },
         "This SecuGen runtime returned an unsupported template format.",
         std::nullopt,
         {SGFAKE_INIT, SGFAKE_SET_TEMPLATE_FORMAT, SGFAKE_GET_MAX_TEMPLATE_SIZE,
          SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}},
        // The runtime's answers are 8 bytes wide: never judged by their low half.
        {"a template size of 400 in its low half only",
         [](SecugenStandIn& s) { s.set_max_template_size((SgfpmDword{1} << 32) | 400); },
         "This SecuGen runtime returned an unsupported template format.",
         std::nullopt,
         {SGFAKE_INIT, SGFAKE_SET_TEMPLATE_FORMAT, SGFAKE_GET_MAX_TEMPLATE_SIZE,
          SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}},
        {"Init answers a code whose low half is 0",
         [](SecugenStandIn& s) { s.push_code(SGFAKE_INIT, SgfpmDword{1} << 32); },
         kGeneric,
         0xFFFFFFFFu,
         {SGFAKE_INIT, SGFAKE_CLOSE_DEVICE, SGFAKE_TERMINATE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecugenStandIn standin;
        c.script(standin);
        auto runtime = load_secugen_runtime(places());
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().message, c.message);
        EXPECT_EQ(runtime.error().code, c.code);

        const auto log = standin.log();
        std::vector<int> after;
        bool seen_create = false;
        // Collects the calls after the first SGFPM_Create; seen_create is set after the check, so
        // Create itself is left out, and library events are skipped.
        for (const auto& e : log) {
            if (seen_create && e.call != SGFAKE_LIBRARY_LOADED && e.call != SGFAKE_LIBRARY_UNLOADED)
                after.push_back(e.call);
            seen_create = seen_create || e.call == SGFAKE_CREATE;
        }
        EXPECT_EQ(after, c.after_create);
        for (const auto& e : log) {
            if (e.call == SGFAKE_TERMINATE || e.call == SGFAKE_CLOSE_DEVICE) {
                // The standin answers SGFAKE_CODE_MISUSE when close or terminate gets a handle the
                // session did not own.
                EXPECT_NE(e.code, SGFAKE_CODE_MISUSE) << "called with a handle it did not own";
            }
        }
        // Even a failed session leaves the full load-and-release sequence and nothing in memory.
        EXPECT_EQ(library_events(log), kLoadedAndReleasedAll);
        EXPECT_TRUE(nothing_loaded());
    }
}

TEST_F(Installation, TheStandInsScriptOutlivesTheUnloadAndDrivesACapture) {
    using namespace std::chrono_literals;
    test::copy_standins(runtime_);
    test::FakeClock clock;
    SecugenStandIn standin(clock);
    standin.attach(3, test::StandInReader{.device_id = 3, .serial = "SG-0001"});
    const auto start = clock.monotonic();
    standin.add_touch(start + 700ms, "left-index", 80);
    standin.add_match_rule("left-index", "right-thumb", 1);
    std::vector<std::uint8_t> captured(kSecugenTemplateSize);
    {
        auto runtime = load_secugen_runtime(places());
        ASSERT_TRUE(runtime) << runtime.error().message;
        const SgfpmEntries& e = runtime->entries();
        SgfpmHandle h = runtime->handle();
        // Index 2 has no reader and answers 55, the disconnected code; index 3 is the attached
        // reader.
        EXPECT_EQ(e.open_device(h, 2), 55u);
        ASSERT_EQ(e.open_device(h, 3), 0u);
        ASSERT_EQ(e.get_device_info(h, &runtime->device()), 0u);
        EXPECT_EQ(runtime->device().device_id, 3u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(runtime->device().serial)), "SG-0001");
        EXPECT_EQ(runtime->device().image_width * runtime->device().image_height, 260u * 300u);

        std::vector<std::uint8_t> image(260 * 300);
        // The touch is due at 700 ms, so a 500 ms wait times out with 54 and advances the clock by
        // exactly 500 ms; the next call returns once the touch arrives, at 700 ms.
        EXPECT_EQ(e.get_image_ex(h, image.data(), 500, nullptr, 50), 54u);
        EXPECT_EQ(clock.monotonic() - start, 500ms);
        EXPECT_EQ(e.get_image_ex(h, image.data(), 500, nullptr, 50), 0u);
        EXPECT_EQ(clock.monotonic() - start, 700ms);
        SgfpmDword quality = 0;
        ASSERT_EQ(e.get_image_quality(h, 260, 300, image.data(), &quality), 0u);
        EXPECT_EQ(quality, 80u);
        SgfpmFingerInfo finger{2, 0, 0, static_cast<std::uint16_t>(quality)};
        ASSERT_EQ(e.create_template(h, &finger, image.data(), captured.data()), 0u);

        // left-index matches right-thumb through the rule and matches its own template; ring has
        // no rule and does not match.
        for (const auto& [other, expected] :
             {std::pair{"right-thumb", 1u}, std::pair{"left-index", 1u}, std::pair{"ring", 0u}}) {
            auto stored = SecugenStandIn::template_for(other);
            SgfpmDword matched = 0;
            ASSERT_EQ(e.match_template(h, captured.data(), stored.data(), 7, &matched), 0u);
            EXPECT_EQ(matched, expected) << other;
        }
    }
    // The template was checked after the runtime closed and its libraries unloaded, yet the
    // captured buffer and the standin's log are still there.
    EXPECT_EQ(captured, SecugenStandIn::template_for("left-index"));
    EXPECT_TRUE(nothing_loaded());
    const auto captures = standin.calls(SGFAKE_GET_IMAGE_EX);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(captures[1].args[0], 500u);
    EXPECT_EQ(captures[1].args[1], 50u);
    EXPECT_EQ(std::string(captures[1].label), "left-index");
    const auto templates = standin.calls(SGFAKE_CREATE_TEMPLATE);
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0].args[0], 2u);
    EXPECT_EQ(templates[0].args[3], 80u);
}

TEST_F(Installation, TwoOperationsInARowWithALibraryThatCannotUnload) {
    // libsgnfiq.so never leaves memory once loaded; every operation still loads the runtime.
    test::copy_standins(runtime_);
    // In each pass the runtime loads again and opens the attached device. libsgnfiq stays loaded
    // across both passes, while libsgfplib is unloaded after each.
    standin_.attach(0, test::StandInReader{});
    for (int operation = 1; operation <= 2; ++operation) {
        SCOPED_TRACE(operation);
        auto runtime = load_secugen_runtime(places());
        ASSERT_TRUE(runtime) << runtime.error().message;
        EXPECT_EQ(runtime->entries().open_device(runtime->handle(), 0), 0u);
    }
    EXPECT_TRUE(SecugenStandIn::loaded(SGFAKE_SGNFIQ));
    EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_SGFPLIB));
}

constexpr const char* kUntrusted = "The installed SecuGen runtime could not be trusted.";
constexpr const char* kBundledUntrusted =
    "The bundled SecuGen runtime directory could not be trusted.";

// The output of a command, or empty when it could not run.
std::string command_output(const std::string& command) {
    // Returns whatever text the command printed; a command that could not be started gives an
    // empty string.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The README's steps for the vendor's files in the system folder, with `system_` in place of
// /usr/local/lib: each file under its versioned name, the SONAME link and the name the runtime
// asks for linked to it, the digests taken with sha256sum from the names the program approves.
TEST_F(Installation, TheVendorsLayoutInTheSystemFolderLoadsAndCaptures) {
    // The system folder's files and links are root's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    fs::create_directories(system_);
    // Write access for group and others is removed because a runtime folder others can change is
    // refused.
    fs::permissions(system_, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const fs::path shipped = root_.path() / "FDx_SDK_PRO_LINUX4" / "lib" / "linux4X64";
    test::copy_standins(shipped);
    const std::vector<std::string> names = test::standin_file_names();
    // With set -e, any failed step stops the script. Each file is copied under its .4.2.1 name,
    // then linked as .4 and as the plain name. sha256sum reads the plain names through those
    // links.
    std::string steps = "set -e; cd '" + system_.string() + "'; ";
    for (const std::string& name : names) {
        steps += "cp '" + (shipped / name).string() + "' " + name + ".4.2.1; ";
        steps += "ln -sf " + name + ".4.2.1 " + name + ".4; ln -sf " + name + ".4 " + name + "; ";
    }
    steps += "sha256sum";
    for (const std::string& name : names)
        steps += " " + name;
    const std::string digests = command_output(steps);
    // The digests the build was configured with are those sha256sum prints for the same names.
    const SecugenDigests& approved = approved_secugen_digests();
    // sha256sum prints the digest, two spaces and the name, so each approved digest must appear
    // beside its own file name.
    EXPECT_NE(digests.find(std::string(approved.sgfplib) + "  libsgfplib.so\n"), std::string::npos)
        << digests;
    for (const auto& other : approved.others) {
        EXPECT_NE(digests.find(std::string(other.sha256) + "  " + std::string(other.file_name)),
                  std::string::npos)
            << other.file_name;
    }

    test::FakeClock clock;
    SecugenStandIn standin(clock);
    standin.attach(0, test::StandInReader{});
    standin.add_touch(clock.monotonic() + std::chrono::milliseconds(10), "right-thumb", 80);
    {
        auto runtime = load_secugen_runtime(places());
        ASSERT_TRUE(runtime) << runtime.error().message;
        const SgfpmEntries& e = runtime->entries();
        ASSERT_EQ(e.open_device(runtime->handle(), 0), 0u);
        std::vector<std::uint8_t> image(260 * 300);
        EXPECT_EQ(e.get_image_ex(runtime->handle(), image.data(), 1000, nullptr, 50), 0u);
        const auto captures = standin.calls(SGFAKE_GET_IMAGE_EX);
        ASSERT_EQ(captures.size(), 1u);
        EXPECT_EQ(std::string(captures[0].label), "right-thumb");
    }
    EXPECT_TRUE(nothing_loaded());

    // The same files copied with their links into the bundled folder: links are refused there.
    fs::create_directories(runtime_.parent_path());
    // copy_symlinks keeps the links as links, so the bundled folder holds linked files and is
    // refused with kUntrusted rather than the directory sentence.
    fs::copy(system_, runtime_, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
    auto bundled = load_secugen_runtime(places());
    ASSERT_FALSE(bundled);
    EXPECT_EQ(bundled.error().message, kUntrusted);
}

TEST_F(Installation, ARuntimeFolderOthersCanChangeIsRefused) {
    // One folder is another user's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    struct Case {
        const char* name;
        bool bundled;
        std::function<void(const fs::path&)> arrange;
        const char* message;
    };
    const auto mode = [](fs::perms add) {
        return
            [add](const fs::path& folder) { fs::permissions(folder, add, fs::perm_options::add); };
    };
    const Case cases[] = {
        {"a bundled folder its group may write", true, mode(fs::perms::group_write),
         kBundledUntrusted},
        {"a bundled folder anyone may write", true, mode(fs::perms::others_write),
         kBundledUntrusted},
        {"a bundled folder of another user", true,
         [](const fs::path& folder) {
             // Real root's folder appears as another user's to the root of a user namespace.
             ASSERT_TRUE(test::make_another_users(folder.string(), "/usr/share"));
         },
         kBundledUntrusted},
        {"a system folder anyone may write", false, mode(fs::perms::others_write), kUntrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app_ / "resources");
        fs::remove_all(system_);
        const fs::path folder = c.bundled ? runtime_ : system_;
        test::copy_standins(folder);
        // Resets the folder so only its owner may write; the first load must succeed, which shows
        // that only the arranged change causes the refusal.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        auto fine = load_secugen_runtime(places());
        ASSERT_TRUE(fine) << fine.error().message;
        close_secugen_runtime(*fine);
        c.arrange(folder);
        auto refused = load_secugen_runtime(places());
        // The other-user setup is ended before the assertions, so a failing ASSERT cannot leave it
        // in place.
        test::end_another_users(folder.string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_TRUE(nothing_loaded());
    }
}

TEST_F(Installation, AnExceptionFromTheRuntimeIsAFailedCallAndTheNextOperationWorks) {
    test::copy_standins(runtime_);
    standin_.attach(0, test::StandInReader{});
    {
        auto runtime = load_secugen_runtime(places());
        ASSERT_TRUE(runtime) << runtime.error().message;
        ASSERT_EQ(runtime->entries().open_device(runtime->handle(), 0), 0u);
        // The thrown exception becomes the code kSgfpmThrew, whose sentence is the generic one.
        standin_.push_code(SGFAKE_GET_IMAGE_EX, SGFAKE_CODE_THROW);
        std::vector<std::uint8_t> image(260 * 300);
        const SgfpmDword code =
            runtime->entries().get_image_ex(runtime->handle(), image.data(), 100, nullptr, 50);
        EXPECT_EQ(code, kSgfpmThrew);
        EXPECT_EQ(sgfpm_error_message(sgfpm_code(code)), kGeneric);
        // Both calls of the close throw: the close still releases everything.
        standin_.push_code(SGFAKE_CLOSE_DEVICE, SGFAKE_CODE_THROW);
        standin_.push_code(SGFAKE_TERMINATE, SGFAKE_CODE_THROW);
        // Even when both close calls throw, the handle is cleared, the libraries are unloaded and
        // terminate is called once; the next load then works.
        close_secugen_runtime(*runtime);
        EXPECT_EQ(runtime->handle(), nullptr);
    }
    EXPECT_TRUE(nothing_loaded());
    EXPECT_EQ(standin_.calls(SGFAKE_TERMINATE).size(), 1u);

    auto next = load_secugen_runtime(places());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->entries().open_device(next->handle(), 0), 0u);
}

TEST(SecugenCodes, SentenceAndKindSideBySide) {
    constexpr const char* kMissingRuntime =
        "The SecuGen driver or matching runtime is missing or incompatible. Ask the owner to "
        "install its approved x64 runtime.";
    constexpr const char* kUnsupported =
        "This reader does not support the required SecuGen interface.";
    constexpr const char* kUnclear =
        "The fingerprint was not clear enough. Clean the sensor and try again.";
    constexpr const char* kNotLive =
        "The reader did not accept this as a live fingerprint. Try again.";
    using F = SecugenFailure;
    struct Case {
        std::uint32_t code;
        const char* sentence;
        SecugenFailure kind;
    };
    // Code 0 has an empty sentence. Sentences and failure kinds vary independently: 5 and 6 share
    // a sentence but differ in kind, and 4 and 61 share a kind but differ in sentence.
    const Case cases[] = {
        {0, "", F::DiscoveryFailed},
        {1, kGeneric, F::DiscoveryFailed},
        {4, kGeneric, F::NotSupported},
        {5, kMissingRuntime, F::RuntimeUnavailable},
        {6, kMissingRuntime, F::DriverProblem},
        {7, kMissingRuntime, F::RuntimeUnavailable},
        {8, kUnsupported, F::NotSupported},
        {9, kGeneric, F::RuntimeUnavailable},
        {51, kMissingRuntime, F::DriverProblem},
        {54, "No clear fingerprint was captured before the timeout.", F::DiscoveryFailed},
        {55, kDisconnected, F::Disconnected},
        {56, kMissingRuntime, F::DriverProblem},
        {57, kUnclear, F::DiscoveryFailed},
        {58, kGeneric, F::DiscoveryFailed},
        {59, "Another application is using this reader. Close its capture before trying again.",
         F::DiscoveryFailed},
        {60, "The reader could not confirm its serial number.", F::DiscoveryFailed},
        {61, kUnsupported, F::NotSupported},
        {62, kNotLive, F::DiscoveryFailed},
        {63, kNotLive, F::DiscoveryFailed},
        {101, kUnclear, F::DiscoveryFailed},
        {105, kUnclear, F::DiscoveryFailed},
        {0xFFFFFFFFu, kGeneric, F::DiscoveryFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sgfpm_error_message(c.code), c.sentence) << c.code;
        EXPECT_EQ(classify_sgfpm_code(c.code), c.kind) << c.code;
    }

    const std::pair<SecugenFailure, const char*> kinds[] = {
        {F::RuntimeMissing, "The bundled SecuGen runtime is missing. Reinstall Brelvanta Gym."},
        {F::RuntimeUnavailable,
         "The approved SecuGen runtime could not be verified or loaded. Repair Brelvanta Gym and "
         "its Windows prerequisites."},
        {F::DriverProblem,
         "The SecuGen manufacturer driver is missing or incompatible. Check the exact reader's "
         "x64 driver."},
        {F::Disconnected, kDisconnected},
        {F::NotSupported, "This device does not expose the required SecuGen FDx interface."},
        {F::DiscoveryFailed,
         "SecuGen reader discovery could not be completed. Check its driver and reconnect the "
         "reader."},
        {F::Cancelled, "Reader detection was cancelled."},
    };
    for (const auto& [kind, sentence] : kinds)
        EXPECT_EQ(secugen_failure_message(kind), sentence);
}

// EXPECT_EXIT runs the block in a child process, so the break stays in that child.
TEST(SecugenRuntimeLockDeathTest, AHolderUnwindingByExceptionBreaksTheLockForGood) {
    // The break lasts for the process, so it happens in a child.
    EXPECT_EXIT(
        {
            auto& lock = secugen_runtime_lock();
            try {
                auto guard = lock.lock();
                // Exit code 2 marks a lock that could not be taken even before the throw.
                if (!guard)
                    std::exit(2);
                throw std::runtime_error("fault while holding the runtime");
            } catch (const std::runtime_error&) {
            }
            std::exit(!secugen_runtime_lock().lock() && secugen_runtime_lock().is_poisoned() ? 0
                                                                                             : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // In this process the lock is whole.
    EXPECT_TRUE(secugen_runtime_lock().lock().has_value());
}

}  // namespace
}  // namespace bv::readers
