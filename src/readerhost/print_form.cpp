#include "readerhost/print_form.hpp"

#include <glib.h>

#include <cstring>
#include <memory>

namespace bv::readerhost {
namespace {

constexpr const char* kPrintType = "(issbymsmsia{sv}v)";
constexpr gint32 kRawPrint = 1;
constexpr gint32 kImagePrint = 2;
constexpr guint8 kLastFinger = 10;
// The print type's child that says the print is kept on its sensor.
constexpr gsize kStoredField = 3;
// The print type's child that holds its user name, when it has one.
constexpr gsize kUserNameField = 5;

struct Unref {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using Value = std::unique_ptr<GVariant, Unref>;

Value child(GVariant* parent, gsize i) {
    return Value(g_variant_get_child_value(parent, i));
}

bool minutiae_ok(GVariant* data) {
    if (!g_variant_is_of_type(data, G_VARIANT_TYPE("(a(aiaiai))")))
        return false;
    const Value lists = child(data, 0);
    const gsize count = g_variant_n_children(lists.get());
    for (gsize i = 0; i < count; ++i) {
        const Value xyt = child(lists.get(), i);
        gsize lengths[3] = {};
        for (gsize c = 0; c < 3; ++c)
            lengths[c] = g_variant_n_children(child(xyt.get(), c).get());
        if (lengths[0] != lengths[1] || lengths[0] != lengths[2] || lengths[0] > kMinutiaeMax)
            return false;
    }
    return true;
}

// The print's GVariant when its form is libfprint's; none otherwise.
Value checked_print(std::span<const std::uint8_t> print) {
    if (print.size() <= 3 || std::memcmp(print.data(), "FP3", 3) != 0)
        return nullptr;
    // GVariant reads its bytes in place: give it a copy on the heap's alignment.
    GBytes* bytes = g_bytes_new(print.data() + 3, print.size() - 3);
    Value value(
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kPrintType), bytes, FALSE)));
    g_bytes_unref(bytes);
    if (!g_variant_is_normal_form(value.get()))
        return nullptr;
    const gint32 kind = g_variant_get_int32(child(value.get(), 0).get());
    const guint8 finger = g_variant_get_byte(child(value.get(), 4).get());
    const gint32 julian = g_variant_get_int32(child(value.get(), 7).get());
    // libfprint writes the smallest 32-bit value for a print without a date.
    const bool dated = julian > 0 && g_date_valid_julian(static_cast<guint32>(julian));
    if (finger > kLastFinger || !(dated || julian == G_MININT32))
        return nullptr;
    const Value boxed = child(value.get(), 9);
    const Value data(g_variant_get_variant(boxed.get()));
    if (kind == kRawPrint && g_variant_is_of_type(data.get(), G_VARIANT_TYPE_VARIANT))
        return value;
    if (kind == kImagePrint && minutiae_ok(data.get()))
        return value;
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> key_of(std::span<const std::uint8_t> print,
                                                bool stored_only) {
    const Value value = checked_print(print);
    if (!value || g_variant_get_int32(child(value.get(), 0).get()) != kRawPrint)
        return std::nullopt;
    if (stored_only && !g_variant_get_boolean(child(value.get(), kStoredField).get()))
        return std::nullopt;
    // The driver, the device id and the boxed data, as libfprint's comparison of raw prints
    // takes them; built from values in normal form, the key is in normal form too.
    GVariant* parts[] = {g_variant_get_child_value(value.get(), 1),
                         g_variant_get_child_value(value.get(), 2),
                         g_variant_get_child_value(value.get(), 9)};
    const Value key(g_variant_ref_sink(g_variant_new_tuple(parts, 3)));
    for (GVariant* part : parts)
        g_variant_unref(part);
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(key.get()));
    return std::vector<std::uint8_t>(data, data + g_variant_get_size(key.get()));
}

}  // namespace

bool print_form_ok(std::span<const std::uint8_t> print) {
    return checked_print(print) != nullptr;
}

std::optional<std::vector<std::uint8_t>> raw_print_key(std::span<const std::uint8_t> print) {
    return key_of(print, false);
}

std::optional<std::vector<std::uint8_t>> sensor_print_key(std::span<const std::uint8_t> print) {
    return key_of(print, true);
}

std::optional<std::string> print_user_name(std::span<const std::uint8_t> print) {
    const Value value = checked_print(print);
    if (!value)
        return std::nullopt;
    const Value maybe = child(value.get(), kUserNameField);
    if (g_variant_n_children(maybe.get()) == 0)
        return std::nullopt;
    const Value text = child(maybe.get(), 0);
    gsize length = 0;
    const char* name = g_variant_get_string(text.get(), &length);
    return std::string(name, length);
}

std::optional<std::vector<std::uint8_t>> sensor_kept_print(std::span<const std::uint8_t> print) {
    const Value value = checked_print(print);
    if (!value || g_variant_get_int32(child(value.get(), 0).get()) != kRawPrint)
        return std::nullopt;
    // The same children but the flag: built from values in normal form, the print stays in
    // normal form.
    const gsize count = g_variant_n_children(value.get());
    std::vector<GVariant*> parts(count);
    for (gsize i = 0; i < count; ++i)
        parts[i] = i == kStoredField ? g_variant_ref_sink(g_variant_new_boolean(TRUE))
                                     : g_variant_get_child_value(value.get(), i);
    const Value kept(g_variant_ref_sink(g_variant_new_tuple(parts.data(), count)));
    for (GVariant* part : parts)
        g_variant_unref(part);
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_data(kept.get()));
    std::vector<std::uint8_t> out(print.begin(), print.begin() + 3);
    out.insert(out.end(), data, data + g_variant_get_size(kept.get()));
    return out;
}

}  // namespace bv::readerhost
