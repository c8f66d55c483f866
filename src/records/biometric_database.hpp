// The private database of one biometric framework database id, as this computer keeps it for the
// framework port on Linux: the templates enrolled into that database, each with its finger, the
// sensor library's serialized print and whether its enrollment made that print's copy on a sensor
// that keeps prints or took a copy the sensor held already, and the ids of the templates the
// database deleted. It is a protected record of JSON text; its objects refuse keys they do not
// declare, and reading refuses what the program never writes: a nil or repeated template id (among
// the templates, and among those deleted), a finger outside 1 to 10, and a print that is empty or
// not canonical padded base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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
    // True when the template's enrollment made its print (on a sensor that keeps prints, the copy
    // there is the one it made), false when it took a copy the sensor held already. Written as
    // "made" whenever known; none for a template saved before the record said so.
    std::optional<bool> made{};

    friend bool operator==(const BiometricTemplate&, const BiometricTemplate&) = default;
};

// A template the database deleted. While its print's copy still waits to leave the sensor (the
// delete saved its record and had not yet taken the copy off), the print is kept to take it off.
struct DeletedTemplate {
    Uuid id;
    // Written as "print" while the copy waits, and only then.
    std::optional<Bytes> leaving{};

    friend bool operator==(const DeletedTemplate&, const DeletedTemplate&) = default;
};

// The most deleted templates a database keeps, the oldest leaving first.
inline constexpr std::size_t kDeletedTemplatesKept = 300;

struct BiometricDatabase {
    std::vector<BiometricTemplate> templates;
    // Oldest first. Written as "deleted" when there are any; absent in a record saved before the
    // database kept them (none).
    std::vector<DeletedTemplate> deleted{};

    friend bool operator==(const BiometricDatabase&, const BiometricDatabase&) = default;
};

std::expected<BiometricDatabase, std::string> read_biometric_database_text(std::string_view text);
std::string write_biometric_database_text(const BiometricDatabase& database);

// The ids of the private databases the port keeps on this computer, so that it can look through
// all of them (a print kept on a sensor may be named by templates of several). A protected record
// of its own; reading refuses keys it does not declare and a nil or repeated id.
struct BiometricDatabaseList {
    std::vector<Uuid> databases;
    // The list was begun afresh after an earlier one could not be read: databases it does not
    // name may still name prints on a sensor. Written as "incomplete": true, and only then.
    bool incomplete = false;

    friend bool operator==(const BiometricDatabaseList&, const BiometricDatabaseList&) = default;
};

std::expected<BiometricDatabaseList, std::string> read_biometric_database_list_text(
    std::string_view text);
std::string write_biometric_database_list_text(const BiometricDatabaseList& list);

}  // namespace bv::records
