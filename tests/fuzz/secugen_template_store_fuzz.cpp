// A reader's template store as it comes back from protected storage, and a reference from the
// page. The input is the reference, a line break, then the store's JSON text. A store that reads
// and verifies for its own reader writes and reads back unchanged; the verdict is stable; a
// removal either removes exactly the one record with that reference, keeping the order of the
// others, or refuses with a fixed sentence and changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "readers/secugen_enrollment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace r = bv::readers;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    if (cut == std::string_view::npos)
        return 0;
    const std::string_view reference = input.substr(0, cut);
    auto store = bv::records::read_template_database_text(input.substr(cut + 1));
    if (!store)
        return 0;
    const auto verdict = r::verify_template_database(*store, store->device);
    if (verdict.has_value() != r::verify_template_database(*store, store->device).has_value())
        __builtin_trap();
    if (!verdict) {
        if (verdict.error() != r::kTemplateStoreNotVerifiedSentence)
            __builtin_trap();
        return 0;
    }
    const auto again =
        bv::records::read_template_database_text(bv::records::write_template_database_text(*store));
    if (!again || *again != *store)
        __builtin_trap();

    auto changed = *store;
    const auto removed = r::remove_secugen_enrollment(changed, store->device, reference);
    if (!removed) {
        if (removed.error() != r::kEnrollmentNotSavedSentence || changed != *store)
            __builtin_trap();
        for (const auto& record : store->records) {
            if (r::secugen_enrollment_reference(record.id) == reference)
                __builtin_trap();
        }
        return 0;
    }
    if (changed.records.size() + 1 != store->records.size())
        __builtin_trap();
    std::size_t j = 0;
    for (const auto& record : store->records) {
        if (r::secugen_enrollment_reference(record.id) == reference)
            continue;
        if (j >= changed.records.size() || changed.records[j] != record)
            __builtin_trap();
        ++j;
    }
    if (j != changed.records.size())
        __builtin_trap();
    return 0;
}
