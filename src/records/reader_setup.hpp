// How this computer reaches one attendance reader: a Windows Biometric private-pool reader
// (`ReaderConfig`), a SecuGen USB reader (`SecugenSetup`) or a Hikvision terminal
// (`TerminalSetup`). Reading checks form only; the drivers check the values afterwards.
// `ReaderConfig` ignores keys it does not declare; the other two refuse them. None is written
// on its own: a saved reader profile writes its setup's members after its "adapter" tag.
// A `TerminalSetup` holds the terminal password; no failure text ever carries a member's value.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/attendance.hpp"
#include "util/uuid.hpp"

namespace bv::records {

struct ReaderConfig {
    Uuid device_id;
    Uuid branch_id;
    std::uint32_t unit_id = 0;
    Uuid database_id;

    friend bool operator==(const ReaderConfig&, const ReaderConfig&) = default;
};

struct SecugenSetup {
    Uuid device_id;
    Uuid branch_id;
    std::uint32_t device_index = 0;
    std::optional<std::string> expected_serial;

    friend bool operator==(const SecugenSetup&, const SecugenSetup&) = default;
};

struct TerminalSetup {
    Uuid device_id;
    Uuid branch_id;
    std::string address;
    std::string username;
    std::string password;
    std::optional<std::string> ca_certificate_pem;
    std::optional<std::string> expected_serial;
    SubjectType subject_type = SubjectType::member;

    friend bool operator==(const TerminalSetup&, const TerminalSetup&) = default;
};

// The "config" argument of pairing a Windows Biometric reader: an object, or an array of exactly
// four elements in declaration order (deviceId, branchId, unitId, databaseId).
std::expected<ReaderConfig, std::string> read_reader_config_value(const nlohmann::json& value);
// The legacy reader record (object form only).
std::expected<ReaderConfig, std::string> read_reader_config_text(std::string_view text);

// The "config" arguments of pairing a SecuGen reader or a terminal (object form only).
std::expected<SecugenSetup, std::string> read_secugen_setup_value(const nlohmann::json& value);
std::expected<TerminalSetup, std::string> read_terminal_setup_value(const nlohmann::json& value);

}  // namespace bv::records
