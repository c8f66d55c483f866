// What the command tests share: a Desktop, a runtime whose timers move only with a fake clock, a
// scripted main window and a recording URL opener.
#pragma once

#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/task_runtime.hpp"
#include "identity.hpp"
#include "peers/fake_clock.hpp"
#include "peers/fake_url_opener.hpp"
#include "peers/fake_window.hpp"
#include "peers/winbio_simulator.hpp"

namespace bv::test {

inline const std::string kStartPageUrl = "brelvanta://localhost/index.html";
inline const std::string kWorkspaceUrl = "https://" + std::string(identity::kWorkspaceHost) + "/";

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

    // Moves the clock and fires what became due.
    void advance(std::chrono::nanoseconds by) {
        clock.advance(by);
        runtime.fire_due_timers();
    }
};

// "ok:<value>" or "error:<sentence>", so one table column holds either.
inline std::string outcome(const commands::CommandResult& result) {
    return result ? "ok:" + *result : "error:" + result.error();
}

}  // namespace bv::test
