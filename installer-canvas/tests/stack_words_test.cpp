// Reading window handles from the installer stack and pushing status words, on UTF-16 text.
#include "stack_words.hpp"

#include "status_words.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace canvas {
namespace {

using entry = basic_stack_entry<char16_t>;

// A stand-in for the installer: entries are heap blocks laid out as the installer does, and the
// heap remembers what is live so the tests see every pop free its entry.
class test_stack {
  public:
    // The destructor walks from the top through `next`, releasing each entry still on the stack,
    // so blocks a test leaves behind are freed and counted down.
    ~test_stack() {
        while (top_ != nullptr) {
            entry* e = top_;
            top_ = e->next;
            release(e);
        }
    }
    // The block size 2 * string_size + 8 is the same size the push test expects
    // `push_stack_word_with` to request. The default of 1024 gives 2056 bytes. calloc's zero fill
    // leaves the units after the copied text at zero, which ends the text.
    void push_text(const std::u16string& text, std::int32_t string_size = 1024) {
        void* block = allocate(2 * static_cast<std::size_t>(string_size) + 8);
        auto* e = static_cast<entry*>(block);
        std::copy(text.begin(), text.end(), entry_text(e));
        e->next = top_;
        top_ = e;
    }
    // Hands out the address of `top_`, so the functions under test can replace the top entry
    // themselves, as they would on the installer's stack.
    entry** pointer() { return &top_; }
    entry* top() const { return top_; }
    // Every block handed out is counted, including blocks requested by the push under test.
    // `live()` therefore shows whether each pop freed what it took.
    void* allocate(std::size_t bytes) {
        void* block = std::calloc(1, bytes);
        ++live_;
        return block;
    }
    // This is the release the tests pass as the free callback, so a pop that frees its entry
    // lowers `live_`.
    void release(entry* e) {
        std::free(e);
        --live_;
    }
    int live() const { return live_; }

  private:
    entry* top_ = nullptr;
    int live_ = 0;
};

// The system's bounded UTF-16 copy, as the plug-in's Windows side calls it: at most limit - 1
// units, then a NUL. The limit each push asks for is kept to be checked.
struct bounded_copy {
    // Points at a local in the test, so the const call operator can still record the limit it was
    // asked for.
    std::int32_t* asked_limit;
    // Copies until limit - 1 units or a NUL, then writes the NUL at the stopping index. A limit of
    // 16 stops after 15 units, which is how the long-word test expects `u"invalid_details"`.
    void operator()(char16_t* to, const char16_t* from, std::int32_t limit) const {
        *asked_limit = limit;
        std::int32_t i = 0;
        for (; i < limit - 1 && from[i] != u'\0'; ++i) {
            to[i] = from[i];
        }
        to[i] = u'\0';
    }
};

// Expected values are unsigned, so a negative result compares as its bit pattern: "-1" expects
// 0xFFFFFFFF.
struct integer_case {
    std::u16string text;
    std::uint32_t expected;
};

// Names a case by its unit count and expected value instead of printing the UTF-16 text.
void PrintTo(const integer_case& c, std::ostream* os) {
    *os << "text of " << c.text.size() << " units -> " << c.expected;
}

class PopStackInteger : public ::testing::TestWithParam<integer_case> {};

// An entry is pushed below the one parsed. The top returning to exactly that entry, with one block
// still live, shows the pop unlinked the parsed entry and freed it through the callback.
TEST_P(PopStackInteger, ParsesTopEntryAndFreesIt) {
    test_stack stack;
    stack.push_text(u"below");
    entry* below = stack.top();
    stack.push_text(GetParam().text);
    const std::int32_t value =
        pop_stack_integer_with(stack.pointer(), [&](entry* e) { stack.release(e); });
    EXPECT_EQ(static_cast<std::uint32_t>(value), GetParam().expected);
    EXPECT_EQ(stack.top(), below);
    EXPECT_EQ(stack.live(), 1);
}

// The table asks that decimal and 0x/0X hex text, with an optional leading minus, give the 32-bit
// pattern, e.g. "-4294967295" gives 1. Ten decimal digits are read, but eleven give 0. Signs other
// than one minus, white space, stray characters, a bare prefix and non-ASCII digits all give 0. A
// parsed "0" cannot be told apart from a refusal.
INSTANTIATE_TEST_SUITE_P(
    Texts, PopStackInteger,
    ::testing::Values(integer_case{u"42", 42}, integer_case{u"-1", 0xFFFFFFFFu},
                      integer_case{u"0x1A", 26}, integer_case{u"0X1a", 26},
                      integer_case{u"-0x10", static_cast<std::uint32_t>(-16)},
                      integer_case{u"4294967295", 0xFFFFFFFFu}, integer_case{u"4294967296", 0},
                      integer_case{u"0x100000000", 0}, integer_case{u"0xFFFFFFFF", 0xFFFFFFFFu},
                      integer_case{u"0x0000000001", 1}, integer_case{u"00000000001", 0},
                      integer_case{u"0000000001", 1}, integer_case{u"", 0}, integer_case{u"-", 0},
                      integer_case{u"0x", 0}, integer_case{u"-0x", 0}, integer_case{u"+5", 0},
                      integer_case{u" 5", 0}, integer_case{u"5 ", 0}, integer_case{u"12a", 0},
                      integer_case{u"1f", 0}, integer_case{u"--5", 0}, integer_case{u"0x1g", 0},
                      integer_case{u"0", 0}, integer_case{u"-4294967295", 1},
                      integer_case{u"\u0665", 0}));

// An empty stack and a null stack pointer both give 0 without calling the free callback.
TEST(PopStackIntegerEmpty, EmptyStackGivesZeroAndStaysEmpty) {
    test_stack stack;
    int frees = 0;
    EXPECT_EQ(pop_stack_integer_with(stack.pointer(), [&](entry*) { ++frees; }), 0);
    EXPECT_EQ(stack.top(), nullptr);
    EXPECT_EQ(pop_stack_integer_with<char16_t>(nullptr, [&](entry*) { ++frees; }), 0);
    EXPECT_EQ(frees, 0);
}

struct push_case {
    std::int32_t string_size;
    bool pushed;
};

void PrintTo(const push_case& c, std::ostream* os) {
    *os << "string size " << c.string_size;
}

class PushStackWord : public ::testing::TestWithParam<push_case> {};

// A refused push must neither allocate nor copy, so the size and limit stay 0. An accepted one
// must request 2 * size + 8 bytes, copy with the string size as the limit, and leave a single
// entry whose `next` is null.
TEST_P(PushStackWord, PushesOnlyWithinTheInstallerStringSizes) {
    test_stack stack;
    std::size_t asked = 0;
    std::int32_t limit = 0;
    const bool pushed = push_stack_word_with(
        stack.pointer(), GetParam().string_size, status_word<char16_t>(status::ok),
        [&](std::size_t bytes) {
            asked = bytes;
            return stack.allocate(bytes);
        },
        bounded_copy{&limit});
    EXPECT_EQ(pushed, GetParam().pushed);
    if (GetParam().pushed) {
        ASSERT_NE(stack.top(), nullptr);
        EXPECT_EQ(std::u16string(entry_text(stack.top())), u"ok");
        EXPECT_EQ(asked, 2 * static_cast<std::size_t>(GetParam().string_size) + 8);
        EXPECT_EQ(limit, GetParam().string_size);
        EXPECT_EQ(stack.top()->next, nullptr);
    } else {
        EXPECT_EQ(stack.top(), nullptr);
        EXPECT_EQ(asked, 0u);
        EXPECT_EQ(limit, 0);
    }
}

// The accepted sizes run from 16 to 32768 inclusive. 15, 32769, 0 and -1 are refused. At 16 the
// request is 40 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, PushStackWord,
                         ::testing::Values(push_case{15, false}, push_case{16, true},
                                           push_case{1024, true}, push_case{32768, true},
                                           push_case{32769, false}, push_case{-1, false},
                                           push_case{0, false}));

// A word longer than the string size is cut to string size - 1 units, leaving room for the NUL.
TEST(PushStackWordEdges, LongWordIsCutToStringSizeMinusOne) {
    test_stack stack;
    std::int32_t limit = 0;
    ASSERT_TRUE(push_stack_word_with(
        stack.pointer(), 16, status_word<char16_t>(status::invalid_details_target),
        [&](std::size_t b) { return stack.allocate(b); }, bounded_copy{&limit}));
    EXPECT_EQ(limit, 16);
    EXPECT_EQ(std::u16string(entry_text(stack.top())), u"invalid_details");
}

// The new entry must point at the entry that was on top before it.
TEST(PushStackWordEdges, NewEntryLinksToFormerTop) {
    test_stack stack;
    stack.push_text(u"7");
    entry* former = stack.top();
    std::int32_t limit = 0;
    ASSERT_TRUE(push_stack_word_with(
        stack.pointer(), 16, status_word<char16_t>(status::target_limit),
        [&](std::size_t b) { return stack.allocate(b); }, bounded_copy{&limit}));
    EXPECT_EQ(stack.top()->next, former);
    EXPECT_EQ(std::u16string(entry_text(stack.top())), u"target_limit");
}

// A null stack pointer and an allocator that returns null both report false. The limit staying 0
// shows the copy never ran.
TEST(PushStackWordEdges, NullStackOrNoMemoryPushesNothing) {
    test_stack stack;
    std::int32_t limit = 0;
    EXPECT_FALSE(push_stack_word_with<char16_t>(
        nullptr, 1024, u"ok", [&](std::size_t b) { return stack.allocate(b); },
        bounded_copy{&limit}));
    EXPECT_FALSE(push_stack_word_with(
        stack.pointer(), 1024, u"ok", [](std::size_t) -> void* { return nullptr; },
        bounded_copy{&limit}));
    EXPECT_EQ(limit, 0) << "nothing is copied without an entry";
    EXPECT_EQ(stack.top(), nullptr);
}

}  // namespace
}  // namespace canvas
