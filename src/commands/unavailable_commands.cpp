#include "commands/unavailable_commands.hpp"

#include <array>
#include <span>

#include "records/attendance.hpp"
#include "records/json_rules.hpp"
#include "records/reader_setup.hpp"

namespace bv::commands::unavailable {
namespace {

enum class Kind {
    uuid,
    text,
    u8,
    optional_u32,
    subject_type,
    attendance_action,
    reader_config,
    secugen_setup,
    terminal_setup,
};

struct Param {
    std::string_view key;
    Kind kind;
};

// Reads one argument and drops it: only whether it reads matters here.
std::expected<void, std::string> read(const Arguments& args, const Param& param) {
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
        case Kind::optional_u32:
            return dropped(args.optional(param.key, &records::read_u32_value));
        case Kind::subject_type:
            return dropped(args.required(param.key, &records::read_subject_type_value));
        case Kind::attendance_action:
            return dropped(args.required(param.key, &records::read_attendance_action_value));
        case Kind::reader_config:
            return dropped(args.required(param.key, &records::read_reader_config_value));
        case Kind::secugen_setup:
            return dropped(args.required(param.key, &records::read_secugen_setup_value));
        case Kind::terminal_setup:
            return dropped(args.required(param.key, &records::read_terminal_setup_value));
    }
    return {};
}

std::expected<Runner, std::string> read_then_decline(const Arguments& args,
                                                     std::span<const Param> params) {
    for (const Param& param : params) {
        if (auto ok = read(args, param); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    return Runner([](Frame&) -> CommandResult {
        return std::unexpected(std::string(kNotAvailableSentence));
    });
}

constexpr std::span<const Param> kNoArguments{};

constexpr Param kPendingAttendance[] = {{"offset", Kind::optional_u32}};
constexpr Param kPairReader[] = {{"config", Kind::reader_config}, {"pairingCode", Kind::text}};
constexpr Param kPairSecugen[] = {{"config", Kind::secugen_setup}, {"pairingCode", Kind::text}};
constexpr Param kDeviceId[] = {{"deviceId", Kind::uuid}};
constexpr Param kPairTerminal[] = {{"config", Kind::terminal_setup}, {"pairingCode", Kind::text}};
constexpr Param kTerminalReference[] = {{"deviceId", Kind::uuid}, {"personId", Kind::text}};
constexpr Param kIdentify[] = {{"subjectType", Kind::subject_type},
                               {"action", Kind::attendance_action}};
constexpr Param kEnroll[] = {{"finger", Kind::u8}};
constexpr Param kRemoveEnrollment[] = {{"deviceId", Kind::uuid}, {"reference", Kind::text}};

}  // namespace

std::expected<Runner, std::string> status(const Arguments& a) {
    return read_then_decline(a, kNoArguments);
}
std::expected<Runner, std::string> pending_attendance(const Arguments& a) {
    return read_then_decline(a, kPendingAttendance);
}
std::expected<Runner, std::string> pair_reader(const Arguments& a) {
    return read_then_decline(a, kPairReader);
}
std::expected<Runner, std::string> pair_secugen(const Arguments& a) {
    return read_then_decline(a, kPairSecugen);
}
std::expected<Runner, std::string> select_reader(const Arguments& a) {
    return read_then_decline(a, kDeviceId);
}
std::expected<Runner, std::string> remove_reader(const Arguments& a) {
    return read_then_decline(a, kDeviceId);
}
std::expected<Runner, std::string> pair_terminal(const Arguments& a) {
    return read_then_decline(a, kPairTerminal);
}
std::expected<Runner, std::string> terminal_reference(const Arguments& a) {
    return read_then_decline(a, kTerminalReference);
}
std::expected<Runner, std::string> readers(const Arguments& a) {
    return read_then_decline(a, kNoArguments);
}
std::expected<Runner, std::string> detect_readers(const Arguments& a) {
    return read_then_decline(a, kNoArguments);
}
std::expected<Runner, std::string> identify(const Arguments& a) {
    return read_then_decline(a, kIdentify);
}
std::expected<Runner, std::string> enroll(const Arguments& a) {
    return read_then_decline(a, kEnroll);
}
std::expected<Runner, std::string> remove_enrollment(const Arguments& a) {
    return read_then_decline(a, kRemoveEnrollment);
}

}  // namespace bv::commands::unavailable
