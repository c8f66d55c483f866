// The private database of one biometric framework database id, as this computer keeps it for the
// framework port on Linux: the templates enrolled into that database, each with its finger and
// the sensor library's serialized print. It is a protected record of JSON text; both objects
// refuse keys they do not declare, and reading refuses what the program never writes: a nil or
// repeated template id, a finger outside 1 to 10, and a print that is empty or not canonical
// padded base64.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/uuid.hpp"

namespace bv::records {

struct BiometricTemplate {
    Uuid id;
    // The framework's finger position, 1 to 10.
    std::uint8_t finger = 0;
    Bytes print;

    friend bool operator==(const BiometricTemplate&, const BiometricTemplate&) = default;
};

struct BiometricDatabase {
    std::vector<BiometricTemplate> templates;

    friend bool operator==(const BiometricDatabase&, const BiometricDatabase&) = default;
};

std::expected<BiometricDatabase, std::string> read_biometric_database_text(std::string_view text);
std::string write_biometric_database_text(const BiometricDatabase& database);

}  // namespace bv::records
