/*
 * Serializes reader descriptions and enrollment results into compact JSON text through JsonWriter,
 * where each entry point builds one document and returns it with take(). write_reader is shared,
 * so a single description and each array element get the same members in the same order.
 */
#include "records/reader_description.hpp"

#include "records/json_rules.hpp"

namespace bv::records {
namespace {

void write_reader(JsonWriter& w, const ReaderDescription& r) {
    w.begin_object();
    w.key("id").unsigned_integer(r.id);
    w.key("manufacturer").string(r.manufacturer);
    w.key("model").string(r.model);
    w.key("description").string(r.description);
    w.key("adapter").string(r.adapter);
    w.key("privatePool").boolean(r.private_pool);
    w.end_object();
}

}  // namespace

std::string write_reader_description_text(const ReaderDescription& reader) {
    JsonWriter w;
    write_reader(w, reader);
    return w.take();
}

std::string write_reader_descriptions_text(std::span<const ReaderDescription> readers) {
    JsonWriter w;
    w.begin_array();
    // An empty span still writes an array that is opened and closed.
    for (const auto& r : readers)
        write_reader(w, r);
    w.end_array();
    return w.take();
}

std::string write_enrollment_result_text(const EnrollmentResult& result) {
    JsonWriter w;
    w.begin_object();
    w.key("reference").string(result.reference);
    w.key("duplicateEnrollment").boolean(result.duplicate_enrollment);
    w.end_object();
    return w.take();
}

}  // namespace bv::records
