// What the reader drivers hand to the page: a reader found on this computer
// (`ReaderDescription`) and the answer of an enrollment (`EnrollmentResult`). Written only, as
// compact JSON text in declaration order. Their texts come from drivers and must be checked as
// UTF-8 where they enter (is_valid_utf8) before such a record is built.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bv::records {

struct ReaderDescription {
    std::uint32_t id = 0;
    std::string manufacturer;
    std::string model;
    std::string description;
    std::string adapter;
    bool private_pool = false;

    friend bool operator==(const ReaderDescription&, const ReaderDescription&) = default;
};

struct EnrollmentResult {
    std::string reference;
    bool duplicate_enrollment = false;

    friend bool operator==(const EnrollmentResult&, const EnrollmentResult&) = default;
};

std::string write_reader_description_text(const ReaderDescription& reader);
// A JSON array in list order.
std::string write_reader_descriptions_text(std::span<const ReaderDescription> readers);
std::string write_enrollment_result_text(const EnrollmentResult& result);

}  // namespace bv::records
