/*
 * Prepares the commands that only decline in this build. Each one reads its declared arguments in
 * order through `Arguments::required`, the same readers that parse real values, and stops at the
 * first argument that fails to read. When every argument reads, it returns a runner whose every
 * run fails with kNotAvailableSentence, so the page sees argument errors first and the fixed
 * sentence otherwise.
 */
#include "commands/unavailable_commands.hpp"

#include <array>
#include <span>

#include "records/attendance.hpp"
#include "records/json_rules.hpp"
#include "records/reader_setup.hpp"

namespace bv::commands::unavailable {
namespace {

// Chooses which record reader parses an argument.
enum class Kind {
    uuid,
    text,
    u8,
    subject_type,
    attendance_action,
};

struct Param {
    std::string_view key;
    Kind kind;
};

// Reads one argument and drops it: only whether it reads matters here.
std::expected<void, std::string> read(const Arguments& args, const Param& param) {
    // Keeps only the error and drops the parsed value, since no runner here uses it.
    auto dropped = [](const auto& result) -> std::expected<void, std::string> {
        if (!result) {
            return std::unexpected(result.error());
        }
        return {};
    };
    switch (param.kind) {
        case Kind::uuid:
            return dropped(args.required(param.key, &records::read_uuid_value));
        case Kind::text:
            return dropped(args.required(param.key, &records::read_text_value));
        case Kind::u8:
            return dropped(args.required(param.key, &records::read_u8_value));
        case Kind::subject_type:
            return dropped(args.required(param.key, &records::read_subject_type_value));
        case Kind::attendance_action:
            return dropped(args.required(param.key, &records::read_attendance_action_value));
    }
    // Reached only for a kind outside the enumerators, which then reads nothing.
    return {};
}

std::expected<Runner, std::string> read_then_decline(const Arguments& args,
                                                     std::span<const Param> params) {
    for (const Param& param : params) {
        if (auto ok = read(args, param); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // The runner captures nothing, so it is the same whatever arguments were read.
    return Runner([](Frame&) -> CommandResult {
        return std::unexpected(std::string(kNotAvailableSentence));
    });
}

// An empty span: `read_then_decline` then reads nothing and returns the declining runner.
constexpr std::span<const Param> kNoArguments{};

constexpr Param kEnroll[] = {{"finger", Kind::u8}};
// Read in this order, so a missing deviceId is reported before a bad reference.
constexpr Param kRemoveEnrollment[] = {{"deviceId", Kind::uuid}, {"reference", Kind::text}};

}  // namespace

std::expected<Runner, std::string> poll_terminal(const Arguments& a) {
    return read_then_decline(a, kNoArguments);
}
std::expected<Runner, std::string> readers(const Arguments& a) {
    return read_then_decline(a, kNoArguments);
}
std::expected<Runner, std::string> detect_readers(const Arguments& a) {
    return read_then_decline(a, kNoArguments);
}
std::expected<Runner, std::string> enroll(const Arguments& a) {
    return read_then_decline(a, kEnroll);
}
std::expected<Runner, std::string> remove_enrollment(const Arguments& a) {
    return read_then_decline(a, kRemoveEnrollment);
}

}  // namespace bv::commands::unavailable
