// Scripting of the simulated biometric framework (winbio_simulator.hpp), for tests only.
// The simulator is one process-wide state, as the framework is: a test resets it first
// (WinBioScript does so on construction and again on destruction).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/winbio_simulator_state.hpp"
#include "platform/winbio/winbio.hpp"

namespace bv::test {

namespace winbio = platform::winbio_sim;

// Copies up to 256 code units into a text field; a NUL follows only when the text is shorter, so
// a 256-unit text fills the field with no NUL at all.
void set_unit_text(char16_t (&field)[platform::kWinBioTextUnits], std::u16string_view text);

platform::WinBioUnitSchema make_unit(platform::WinBioUnitId id, std::uint32_t pool_type,
                                     std::u16string_view manufacturer, std::u16string_view model,
                                     std::u16string_view description);

class WinBioScript {
  public:
    WinBioScript();
    ~WinBioScript();
    WinBioScript(const WinBioScript&) = delete;
    WinBioScript& operator=(const WinBioScript&) = delete;

    // Changes the state under its lock and wakes any waiting call.
    void edit(const std::function<void(winbio::State&)>& change);

    void add_unit(const platform::WinBioUnitSchema& unit);
    // A private database of `unit` and a template in it for the named finger.
    void add_database(platform::WinBioUnitId unit, const platform::WinBioGuid& id);
    void add_template(platform::WinBioUnitId unit, const platform::WinBioGuid& database,
                      const platform::WinBioGuid& guid, std::string finger);
    std::vector<winbio::Template> templates(platform::WinBioUnitId unit,
                                            const platform::WinBioGuid& database);

    void touch(winbio::Touch touch);
    // The next call of that kind answers `result` (see State::forced).
    void force(winbio::Call call, platform::HResult result);

    // Waits until at least `count` calls wait for a touch or a cancel; false after `limit`.
    bool wait_until_blocked(int count = 1,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The call log; names only ("OpenSession", ...) or whole entries.
    std::vector<std::string> calls();
    std::vector<std::string> call_names();
    void clear_calls();

    std::size_t open_sessions();
    // Every array handed out was freed exactly once, and Free saw no null or foreign address.
    bool arrays_balanced();
};

}  // namespace bv::test
