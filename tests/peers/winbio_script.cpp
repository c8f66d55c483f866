/*
 * Scripts the process-wide simulated Windows Biometric Framework state. Every change goes through
 * edit, which holds the state's mutex and afterwards wakes the waiters on its condition variable.
 * Construction and destruction both reset the state with clear, so each script starts from an
 * empty state and leaves one behind. The readers take the same mutex and return copies.
 */
#include "winbio_script.hpp"

#include <algorithm>
#include <mutex>

namespace bv::test {

using platform::WinBioGuid;
using platform::WinBioUnitId;
using platform::WinBioUnitSchema;

namespace {

winbio::State& sim() {
    return winbio::state();
}

bool same_guid(const WinBioGuid& a, const WinBioGuid& b) {
    // Compares GUIDs by their text form from guid_text rather than field by field.
    return winbio::guid_text(a) == winbio::guid_text(b);
}

void clear(winbio::State& s) {
    // Unit arrays still handed out are deleted here before being forgotten, and every counter
    // starts again from zero.
    for (const void* array : s.outstanding) {
        delete[] static_cast<const WinBioUnitSchema*>(array);
    }
    s.units.clear();
    s.databases.clear();
    s.sessions.clear();
    // Handles restart at 1 after a reset.
    s.next_handle = 1;
    s.touches.clear();
    s.forced.clear();
    s.reported_count.reset();
    s.null_array = false;
    s.array_on_failure = false;
    s.outstanding.clear();
    s.arrays_allocated = 0;
    s.arrays_freed = 0;
    s.bad_frees = 0;
    s.null_frees = 0;
    s.commit_identity_type.reset();
    s.commit_is_new.reset();
    s.commit_leaves_outputs = false;
    s.new_template_guids.clear();
    s.template_counter = 0;
    s.close_hook = nullptr;
    s.log.clear();
}

}  // namespace

void set_unit_text(char16_t (&field)[platform::kWinBioTextUnits], std::u16string_view text) {
    // The field is zeroed first and at most kWinBioTextUnits units are copied, so a text of
    // exactly that length ends with no terminating zero.
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy_n(text.begin(), std::min(text.size(), platform::kWinBioTextUnits), field);
}

WinBioUnitSchema make_unit(WinBioUnitId id, std::uint32_t pool_type,
                           std::u16string_view manufacturer, std::u16string_view model,
                           std::u16string_view description) {
    WinBioUnitSchema unit;
    unit.unit_id = id;
    unit.pool_type = pool_type;
    unit.biometric_factor = platform::kWinBioTypeFingerprint;
    set_unit_text(unit.manufacturer, manufacturer);
    set_unit_text(unit.model, model);
    set_unit_text(unit.description, description);
    // Every unit gets the same instance id and serial number; only the texts passed in differ.
    set_unit_text(unit.device_instance_id, u"USB\\VID_0000&PID_0000\\SIM");
    set_unit_text(unit.serial_number, u"SIM-0001");
    return unit;
}

WinBioScript::WinBioScript() {
    edit(clear);
}

WinBioScript::~WinBioScript() {
    edit(clear);
}

void WinBioScript::edit(const std::function<void(winbio::State&)>& change) {
    std::lock_guard lock(sim().mutex);
    change(sim());
    // The notification after each edit makes waiters in the simulation recheck their conditions.
    sim().changed.notify_all();
}

void WinBioScript::add_unit(const WinBioUnitSchema& unit) {
    edit([&](winbio::State& s) { s.units.push_back(unit); });
}

void WinBioScript::add_database(WinBioUnitId unit, const WinBioGuid& id) {
    edit([&](winbio::State& s) { s.databases.push_back(winbio::Database{unit, id, {}}); });
}

void WinBioScript::add_template(WinBioUnitId unit, const WinBioGuid& database,
                                const WinBioGuid& guid, std::string finger) {
    edit([&](winbio::State& s) {
        for (auto& db : s.databases) {
            // The template is added to every database that matches both the unit and the GUID;
            // when none matches, nothing changes.
            if (db.unit_id == unit && same_guid(db.id, database)) {
                db.templates.push_back(winbio::Template{guid, finger, 1});
            }
        }
    });
}

std::vector<winbio::Template> WinBioScript::templates(WinBioUnitId unit,
                                                      const WinBioGuid& database) {
    std::vector<winbio::Template> found;
    edit([&](winbio::State& s) {
        for (const auto& db : s.databases) {
            if (db.unit_id == unit && same_guid(db.id, database)) {
                // When several databases match, the templates of the last one win.
                found = db.templates;
            }
        }
    });
    return found;
}

void WinBioScript::touch(winbio::Touch touch) {
    edit([&](winbio::State& s) { s.touches.push_back(std::move(touch)); });
}

void WinBioScript::force(winbio::Call call, platform::HResult result) {
    edit([&](winbio::State& s) { s.forced[call].push_back(result); });
}

bool WinBioScript::wait_until_blocked(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(sim().mutex);
    // Returns false when `limit` passes before blocked reaches count; this file never changes
    // blocked itself.
    return sim().changed.wait_for(lock, limit, [&] { return sim().blocked >= count; });
}

std::vector<std::string> WinBioScript::calls() {
    std::lock_guard lock(sim().mutex);
    return sim().log;
}

std::vector<std::string> WinBioScript::call_names() {
    std::vector<std::string> names;
    for (const auto& entry : calls()) {
        // Each log entry begins with the call name, so the text before the first space is kept; an
        // entry with no space is kept whole.
        names.push_back(entry.substr(0, entry.find(' ')));
    }
    return names;
}

void WinBioScript::clear_calls() {
    edit([](winbio::State& s) { s.log.clear(); });
}

std::size_t WinBioScript::open_sessions() {
    std::lock_guard lock(sim().mutex);
    return sim().sessions.size();
}

bool WinBioScript::arrays_balanced() {
    std::lock_guard lock(sim().mutex);
    const auto& s = sim();
    // Balanced means no array is still outstanding, the allocate and free counts are equal, and
    // there were no bad or null frees.
    return s.outstanding.empty() && s.arrays_allocated == s.arrays_freed && s.bad_frees == 0 &&
           s.null_frees == 0;
}

}  // namespace bv::test
