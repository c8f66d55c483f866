// What the command tests share: a Desktop, a runtime whose timers move only with a fake clock, a
// scripted main window and a recording URL opener.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/task_runtime.hpp"
#include "identity.hpp"
#include "peers/fake_clock.hpp"
#include "peers/fake_url_opener.hpp"
#include "peers/fake_window.hpp"
#include "peers/signed_in_desktop.hpp"
#include "peers/winbio_simulator.hpp"

namespace bv::test {

inline const std::string kStartPageUrl = "brelvanta://localhost/index.html";
inline const std::string kWorkspaceUrl = "https://" + std::string(identity::kWorkspaceHost) + "/";

// "ok:<value>" or "error:<sentence>", so one table column holds either.
inline std::string outcome(const commands::CommandResult& result) {
    return result ? "ok:" + *result : "error:" + result.error();
}

struct CommandFixture {
    FakeClock clock;
    core::TaskRuntime runtime{clock, core::TaskRuntime::Options{.timer_thread = false}};
    std::shared_ptr<core::Desktop> desktop = core::make_desktop(core::DesktopParts{});
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>("main", kStartPageUrl);
    std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
    commands::CommandServices services = [this] {
        commands::CommandServices s;
        s.desktop = desktop;
        s.runtime = &runtime;
        s.url_opener = opener;
        s.clock = &clock;
        s.reader_drivers.winbio = &platform::winbio_simulator();
        return s;
    }();

    // Runs a command body the way the dispatch does, on this thread.
    template <typename Body>
    commands::CommandResult run(Body body) {
        std::shared_ptr<core::Window> caller = window;
        commands::Frame frame{services, caller, std::nullopt};
        return body(frame);
    }

    // Runs the commands on `signed_in`'s desktop from the workspace window, which holds its
    // session cookie; the fake workspace reads this fixture's clock.
    void use(SignedInDesktop& signed_in) {
        signed_in.workspace.set_clock(clock);
        desktop = signed_in.desktop;
        services.desktop = desktop;
        window->set_url(kWorkspaceUrl);
        signed_in.sign_in(*window);
    }

    // Runs the command `name` through the table, as a page call reaches it, so the frame claims
    // the reader slot and keeps the generation.
    commands::CommandResult call_through_table(std::string_view name,
                                               const std::string& args = "{}") {
        for (const commands::CommandDefinition& command : commands::command_table()) {
            if (command.name == name) {
                return commands::run_command(
                    services, command, commands::CommandCall{std::string(name), args, window});
            }
        }
        return std::unexpected("no such command");
    }
    // The same as one table cell, once the reader slot is free again.
    std::string run_through_table(std::string_view name, const std::string& args = "{}") {
        const std::string answer = outcome(call_through_table(name, args));
        EXPECT_FALSE(desktop->reader_busy->load());
        return answer;
    }

    // Moves the clock and fires what became due.
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        runtime.fire_due_timers();
    }
};

}  // namespace bv::test
