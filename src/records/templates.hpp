// The SecuGen fingerprint templates of one paired reader, kept only on this computer as a
// protected record of JSON text. Both records refuse keys they do not declare. A template is
// exactly 400 bytes, written as 536 characters of standard padded base64; reading accepts only
// that one spelling. The store's own rules (version, reader, limits) belong to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"

namespace bv::records {

inline constexpr std::size_t kTemplateSize = 400;
inline constexpr std::size_t kTemplateTextSize = 536;

using TemplateBytes = std::array<std::uint8_t, kTemplateSize>;

struct TemplateRecord {
    Uuid id;
    std::uint8_t finger = 0;
    TemplateBytes bytes{};

    friend bool operator==(const TemplateRecord&, const TemplateRecord&) = default;
};

struct TemplateDatabase {
    std::uint8_t version = 1;
    Uuid device;
    std::vector<TemplateRecord> records;

    friend bool operator==(const TemplateDatabase&, const TemplateDatabase&) = default;
};

std::expected<TemplateDatabase, std::string> read_template_database_text(std::string_view text);
std::string write_template_database_text(const TemplateDatabase& database);

}  // namespace bv::records
