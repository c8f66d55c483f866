// A stored print before the reader host hands it to libfprint. The verdict is stable, and a print
// the check lets through is one libfprint reads without ending the process: a fault of the check
// shows here as the abort libfprint raises.
#include <fprint.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "readerhost/print_form.hpp"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> print(data, size);
    const bool ok = bv::readerhost::print_form_ok(print);
    check(bv::readerhost::print_form_ok(print) == ok, "the verdict is stable");
    if (!ok)
        return 0;
    GError* error = nullptr;
    FpPrint* read = fp_print_deserialize(data, size, &error);
    if (read != nullptr) {
        // What libfprint read writes back in the form the check accepts.
        guchar* written = nullptr;
        gsize length = 0;
        check(fp_print_serialize(read, &written, &length, nullptr), "a print read writes back");
        check(bv::readerhost::print_form_ok(std::span<const std::uint8_t>(written, length)),
              "a print written back passes the check");
        g_free(written);
        g_object_unref(read);
    }
    g_clear_error(&error);
    return 0;
}
