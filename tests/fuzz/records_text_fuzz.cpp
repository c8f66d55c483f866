// Every record's text reader (the protected records read straight from their decrypted text).
// Whatever reads is written, read again to an equal record, and written again to the same bytes.
//
// Input: one selector byte ('0' + the reader's place in the table below), then the text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "records/records.hpp"

namespace {

using namespace bv::records;
using bv::fuzz::check;

template <typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto first = read(text);
    if (!first)
        return;
    const std::string written = write(*first);
    auto again = read(written);
    check(again.has_value(), "a written record reads back");
    check(*again == *first, "the record read back equals the one written");
    check(write(*again) == written, "the second write is byte-identical");
}

// The legacy reader record has no writer of its own: it is saved inside a profile.
std::expected<ReaderProfile, std::string> read_legacy_config(std::string_view text) {
    auto config = read_reader_config_text(text);
    if (!config)
        return std::unexpected(config.error());
    return ReaderProfile{*config};
}

using Target = void (*)(std::string_view);

constexpr std::array<Target, 11> kTargets = {
    [](std::string_view t) {
        round_trip(t, read_attendance_event_text, write_attendance_event_text);
    },
    [](std::string_view t) { round_trip(t, read_pending_text, write_pending_text); },
    [](std::string_view t) {
        round_trip(t, read_pending_queue_text,
                   [](const std::vector<Pending>& q) { return write_pending_queue_text(q); });
    },
    [](std::string_view t) {
        // Written as a profile, the legacy record reads back as that profile.
        auto legacy = read_legacy_config(t);
        if (!legacy)
            return;
        auto profile = read_reader_profile_text(write_reader_profile_text(*legacy));
        check(profile && *profile == *legacy, "a legacy reader record saves as its profile");
    },
    [](std::string_view t) { round_trip(t, read_reader_profile_text, write_reader_profile_text); },
    [](std::string_view t) {
        round_trip(t, read_reader_profiles_text, write_reader_profiles_text);
    },
    [](std::string_view t) {
        round_trip(t, read_template_database_text, write_template_database_text);
    },
    [](std::string_view t) { round_trip(t, read_terminal_sync_text, write_terminal_sync_text); },
    [](std::string_view t) {
        round_trip(t, read_cached_preference_text, write_cached_preference_text);
    },
    [](std::string_view t) {
        round_trip(t, read_biometric_database_text, write_biometric_database_text);
        // What reads is what the program writes: fingers 1 to 10, ids present and distinct, a
        // print of some bytes.
        auto database = read_biometric_database_text(t);
        if (!database)
            return;
        for (std::size_t i = 0; i < database->templates.size(); ++i) {
            const auto& made = database->templates[i];
            check(made.finger >= 1 && made.finger <= 10, "a read finger is 1 to 10");
            check(!made.id.is_nil() && !made.print.empty(), "a read template has an id and bytes");
            for (std::size_t j = 0; j < i; ++j)
                check(database->templates[j].id != made.id, "read template ids are distinct");
            // Whether it made its print is written exactly when known (looked for as a key: a
            // print's base64 may read "made").
            check((write_biometric_database_text(BiometricDatabase{{made}}).find("\"made\":") !=
                   std::string::npos) == made.made.has_value(),
                  "the made mark is written exactly when known");
        }
        // The deleted ids are present and distinct; a copy's print, when kept, holds some bytes
        // and is written exactly when kept; a record without deletions is written as before.
        for (std::size_t i = 0; i < database->deleted.size(); ++i) {
            const auto& gone = database->deleted[i];
            check(!gone.id.is_nil(), "a read deleted id is not nil");
            check(!gone.leaving || !gone.leaving->empty(), "a waiting copy has a print");
            for (std::size_t j = 0; j < i; ++j)
                check(database->deleted[j].id != gone.id, "read deleted ids are distinct");
            const std::string one = write_biometric_database_text(BiometricDatabase{{}, {gone}});
            check((one.find("\"print\":") != std::string::npos) == gone.leaving.has_value(),
                  "a waiting copy's print is written exactly when kept");
        }
        check((write_biometric_database_text(*database).find("\"deleted\":") !=
               std::string::npos) == !database->deleted.empty(),
              "the deleted templates are written exactly when there are some");
    },
    [](std::string_view t) {
        round_trip(t, read_biometric_database_list_text, write_biometric_database_list_text);
        // What reads is what the program writes: ids present and distinct.
        auto list = read_biometric_database_list_text(t);
        if (!list)
            return;
        for (std::size_t i = 0; i < list->databases.size(); ++i) {
            check(!list->databases[i].is_nil(), "a read database id is not nil");
            for (std::size_t j = 0; j < i; ++j)
                check(list->databases[j] != list->databases[i], "read database ids are distinct");
        }
        // A list begun afresh says so, and only such a list: the others are written as before.
        check((write_biometric_database_list_text(*list).find("\"incomplete\"") !=
               std::string::npos) == list->incomplete,
              "the incomplete mark is written exactly when set");
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto selector = static_cast<std::uint8_t>(data[0] - '0') % kTargets.size();
    kTargets[selector](bv::fuzz::as_text(data + 1, size - 1));
    return 0;
}
