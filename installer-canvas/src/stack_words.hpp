// The installer's string stack: how a window handle is read from the top entry and how a status
// word is pushed. The rules are templates over the UTF-16 code-unit type, the heap calls and the
// bounded copy, so the Windows build (wchar_t, the global heap, lstrcpynW) and the Linux tests
// (char16_t, a test heap, a stand-in copy) share them. Parsing never reads more than fourteen
// code units of an entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace canvas {

// One entry as the installer lays it out: the link to the entry beneath, then the text.
template <typename Unit>
struct basic_stack_entry {
    basic_stack_entry* next;
    Unit text[1];
};

template <typename Unit>
Unit* entry_text(basic_stack_entry<Unit>* entry) {
    return reinterpret_cast<Unit*>(reinterpret_cast<unsigned char*>(entry) +
                                   offsetof(basic_stack_entry<Unit>, text));
}

// Bounds of the installer's string size for which a word is pushed.
constexpr std::int32_t kMinStringSize = 16;
constexpr std::int32_t kMaxStringSize = 32768;

namespace detail {
template <typename Unit>
int digit_value(Unit c, std::uint32_t base) {
    if (c >= Unit('0') && c <= Unit('9')) {
        return static_cast<int>(c - Unit('0'));
    }
    if (base == 16) {
        if (c >= Unit('a') && c <= Unit('f')) {
            return static_cast<int>(c - Unit('a')) + 10;
        }
        if (c >= Unit('A') && c <= Unit('F')) {
            return static_cast<int>(c - Unit('A')) + 10;
        }
    }
    return -1;
}
}  // namespace detail

// Decimal, or hexadecimal after "0x"/"0X", with one optional leading minus; anything malformed,
// longer than ten digits or above 0xFFFFFFFF reads as 0. The minus negates in 32-bit two's
// complement.
template <typename Unit>
std::int32_t parse_stack_text(const Unit* text) {
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == Unit('-')) {
        negative = true;
        i = 1;
    }
    std::uint32_t base = 10;
    if (text[i] == Unit('0') && (text[i + 1] == Unit('x') || text[i + 1] == Unit('X'))) {
        base = 16;
        i += 2;
    }
    std::uint32_t value = 0;
    int digits = 0;
    for (; text[i] != Unit(0); ++i) {
        if (digits == 10) {
            return 0;
        }
        const int d = detail::digit_value(text[i], base);
        if (d < 0) {
            return 0;
        }
        const auto digit = static_cast<std::uint32_t>(d);
        if (value > (0xFFFFFFFFu - digit) / base) {
            return 0;
        }
        value = value * base + digit;
        ++digits;
    }
    if (digits == 0) {
        return 0;
    }
    return static_cast<std::int32_t>(negative ? 0u - value : value);
}

// Pops the top entry (if any), parses it and gives the entry back to its heap with free_entry.
template <typename Unit, typename FreeEntry>
std::int32_t pop_stack_integer_with(basic_stack_entry<Unit>** stack, FreeEntry&& free_entry) {
    if (stack == nullptr || *stack == nullptr) {
        return 0;
    }
    basic_stack_entry<Unit>* top = *stack;
    const std::int32_t result = parse_stack_text(entry_text(top));
    *stack = top->next;
    free_entry(top);
    return result;
}

// Pushes a status word as a new top entry of string_size code units taken from
// alloc_zeroed(bytes); copy_limited(text, word, string_size) copies it as the system's bounded
// UTF-16 copy does (at most string_size - 1 units and a NUL, so a longer word is cut). Nothing is
// pushed (false) for a string size outside 16..32768, a null stack pointer or a failed
// allocation.
template <typename Unit, typename AllocZeroed, typename CopyLimited>
bool push_stack_word_with(basic_stack_entry<Unit>** stack, std::int32_t string_size,
                          const Unit* word, AllocZeroed&& alloc_zeroed,
                          CopyLimited&& copy_limited) {
    if (string_size < kMinStringSize || string_size > kMaxStringSize || stack == nullptr) {
        return false;
    }
    const std::size_t bytes = 2 * static_cast<std::size_t>(string_size) + 8;
    static_assert(sizeof(Unit) == 2, "stack text is UTF-16");
    void* block = alloc_zeroed(bytes);
    if (block == nullptr) {
        return false;
    }
    auto* entry = static_cast<basic_stack_entry<Unit>*>(block);
    copy_limited(entry_text(entry), word, string_size);
    entry->next = *stack;
    *stack = entry;
    return true;
}

}  // namespace canvas
