// A stored print before the reader host hands it to libfprint. The verdict is stable, and a print
// the check lets through is one libfprint reads without ending the process: a fault of the check
// shows here as the abort libfprint raises. A print's key on its sensor comes only with a sound
// form, and is the key of what libfprint writes back of it (the same print to libfprint). A raw
// print made one kept on its sensor passes the check, keeps its key, says it is kept there, and
// is made so once: doing it again changes nothing. The user name read with GLib alone is
// libfprint's.
#include <fprint.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "readerhost/print_form.hpp"

using bv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> print(data, size);
    const bool ok = bv::readerhost::print_form_ok(print);
    check(bv::readerhost::print_form_ok(print) == ok, "the verdict is stable");
    const auto key = bv::readerhost::raw_print_key(print);
    const auto stored_key = bv::readerhost::sensor_print_key(print);
    check(ok || !key, "a key only with a sound form");
    check(!stored_key || stored_key == key, "a sensor's key is the print's key");
    const auto kept = bv::readerhost::sensor_kept_print(print);
    check(kept.has_value() == key.has_value(), "a raw print of a sound form is made one kept");
    if (kept) {
        check(bv::readerhost::print_form_ok(*kept), "a print made one kept passes the check");
        check(bv::readerhost::sensor_print_key(*kept) == key, "a print made one kept has its key");
        check(bv::readerhost::sensor_kept_print(*kept) == kept, "a print is made one kept once");
        check(!stored_key || *kept == std::vector<std::uint8_t>(print.begin(), print.end()),
              "a print kept already stays as it is");
    }
    if (!ok)
        return 0;
    GError* error = nullptr;
    FpPrint* read = fp_print_deserialize(data, size, &error);
    if (read != nullptr) {
        // What libfprint read writes back in the form the check accepts.
        guchar* written = nullptr;
        gsize length = 0;
        check(fp_print_serialize(read, &written, &length, nullptr), "a print read writes back");
        const std::span<const std::uint8_t> back(written, length);
        check(bv::readerhost::print_form_ok(back), "a print written back passes the check");
        check(bv::readerhost::raw_print_key(back) == key, "a print written back has its key");
        check(bv::readerhost::sensor_print_key(back) == stored_key,
              "a print written back is kept where it was");
        // The user name read with GLib alone is the one libfprint reads.
        const char* user = fp_print_get_username(read);
        check(bv::readerhost::print_user_name(print) ==
                  (user == nullptr ? std::nullopt : std::optional<std::string>(user)),
              "a print's user name is libfprint's");
        g_free(written);
        g_object_unref(read);
    }
    g_clear_error(&error);
    return 0;
}
