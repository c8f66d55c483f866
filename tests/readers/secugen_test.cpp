/*
 * Exercises the SecuGen reader layer against the SecugenStandIn script, which logs every runtime
 * call and answers with scripted readers, touches, match rules and pushed result codes. The pure
 * checks come first: the 96-byte device record, the image-size, serial and setup rules, and the
 * scan slot with its cancel counter. Captures follow on a FakeClock that both the script and the
 * capture's pauses advance, then opening, serial reads and listing. Many tests assert the exact
 * runtime calls in the log, not only the result or sentence. Through nothing_loaded and
 * session_closed they also check that each operation ended its session and unloaded its libraries,
 * and listing tests add the runtime lock, library folders and cancellation through a captured
 * counter.
 */
#include "readers/secugen.hpp"

#include "readers/reader_detection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::readers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SecugenRecord;
using test::SecugenStandIn;
using test::StandInReader;

// Sentences compared verbatim with the error strings of open, capture, serial and match results,
// so any change of wording in the reader code must be mirrored here.
constexpr const char* kDisconnected =
    "The SecuGen reader is disconnected. Reconnect it and try again.";
constexpr const char* kNotClear =
    "The fingerprint was not clear enough. Clean the sensor and try again.";
constexpr const char* kGeneric =
    "The SecuGen driver could not complete this operation. Check its approved driver and "
    "reconnect the reader.";

// Every stand-in library but libsgnfiq.so (which cannot unload) has left memory.
bool nothing_loaded() {
    // Each library is checked by its own loaded query; tests call this after the runtime object
    // has left scope, so true shows that ending it unloaded every library named here.
    return !SecugenStandIn::loaded(SGFAKE_SGIMAGE) && !SecugenStandIn::loaded(SGFAKE_SGFPAMX) &&
           !SecugenStandIn::loaded(SGFAKE_SGFPLIB) && !SecugenStandIn::loaded(SGFAKE_SGFDU03);
}

// The session was ended: the last runtime call of the log is SGFPM_Terminate after
// SGFPM_CloseDevice.
bool session_closed(const std::vector<sgfake_entry>& log) {
    // Load and unload entries are dropped first, so an unload logged after Terminate does not hide
    // the session's last runtime call.
    std::vector<int> calls;
    for (const auto& e : log) {
        if (e.call != SGFAKE_LIBRARY_LOADED && e.call != SGFAKE_LIBRARY_UNLOADED)
            calls.push_back(e.call);
    }
    // Fewer than two runtime calls can never be a closed session, and the size check also keeps
    // both indexes from the back in range.
    return calls.size() >= 2 && calls[calls.size() - 2] == SGFAKE_CLOSE_DEVICE &&
           calls.back() == SGFAKE_TERMINATE;
}

// The first argument of each logged OpenDevice call, in log order, so tests can assert which
// reader indexes were probed and in what sequence.
std::vector<std::uint32_t> opened_indexes(const SecugenStandIn& standin) {
    std::vector<std::uint32_t> indexes;
    for (const auto& e : standin.calls(SGFAKE_OPEN_DEVICE))
        indexes.push_back(e.args[0]);
    return indexes;
}

// Serialises the reader's settings into the record layout and parses them back, so table rows can
// be written as readers instead of bytes.
SecugenDeviceFields fields_of(const StandInReader& reader) {
    const SecugenRecord record = test::secugen_device_record(reader);
    return read_secugen_device_record(
        std::span<const std::uint8_t, kSecugenDeviceRecordBytes>(record));
}

// Every byte gets the seed, so seeds 1 and 2 give two distinct ids, used as device and branch.
Uuid some_uuid(std::uint8_t seed) {
    Uuid id;
    id.bytes.fill(seed);
    return id;
}

// The ids come from seeds 1 and 2 and pass validation, so in the setup tables only the index and
// the optional serial decide a row.
records::SecugenSetup setup_at(std::uint32_t index, std::optional<std::string> serial = {}) {
    return records::SecugenSetup{some_uuid(1), some_uuid(2), index, std::move(serial)};
}

// The device record.

TEST(SecugenDeviceRecord, FieldsAreReadWholeAtTheirOffsetsAndTheVendorFieldsAreIgnored) {
    ASSERT_EQ(kSecugenDeviceRecordBytes, 96u);
    SecugenRecord record;
    // 0xEE fills every byte no field claims, so a field that took in vendor bytes would show them.
    record.fill(0xEE);
    // Writes v little-endian over eight bytes; device id, width, height and dpi each occupy a
    // whole 64-bit word.
    const auto put = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            record[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, 0x0807060504030201);
    std::memcpy(record.data() + 8, "ABCDEFGHIJKLMNOP", 16);
    put(40, 260);
    // Bit 32 set in the height shows the field is kept at its full width rather than cut to its
    // low 32 bits.
    put(48, 0x0000000100000000 | 300);
    put(80, 500);

    const auto fields = read_secugen_device_record(
        std::span<const std::uint8_t, kSecugenDeviceRecordBytes>(record));
    EXPECT_EQ(fields.device_id, 0x0807060504030201u);
    EXPECT_EQ(std::string(fields.serial.begin(), fields.serial.end()), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(fields.image_width, 260u);
    EXPECT_EQ(fields.image_height, 0x0000000100000000u | 300u);
    EXPECT_EQ(fields.image_dpi, 500u);

    // The runtime's own record reads the same.
    SgfpmDeviceInfo info{};
    // SgfpmDeviceInfo holds the same 96 bytes, so parsing it through the struct overload must give
    // the same fields as the span.
    std::memcpy(&info, record.data(), record.size());
    const auto again = read_secugen_device_record(info);
    EXPECT_EQ(again.device_id, fields.device_id);
    EXPECT_EQ(again.serial, fields.serial);
    EXPECT_EQ(again.image_height, fields.image_height);
}

TEST(SecugenDeviceRecord, ImageSizeTable) {
    // Bit 32 alone, so a value whose low half is valid must still be refused.
    constexpr SgfpmDword kHighHalf = SgfpmDword{1} << 32;
    struct Case {
        SgfpmDword width, height, dpi;
        std::optional<std::size_t> size;
    };
    // The rows trace the rules: width and height each from 100 to 2048, their product at most
    // 1,048,576 (2048 × 512 passes, 2048 × 513 fails), dpi from 250 to 2000. The result is width ×
    // height bytes, so 260 × 300 gives 78,000.
    const Case cases[] = {
        {260, 300, 500, 78'000},
        {2048, 512, 500, 1'048'576},
        {512, 2048, 500, 1'048'576},
        {2048, 513, 500, std::nullopt},
        {2048, 2048, 500, std::nullopt},
        {100, 100, 500, 10'000},
        {99, 300, 500, std::nullopt},
        {300, 99, 500, std::nullopt},
        {2049, 100, 500, std::nullopt},
        {100, 2049, 500, std::nullopt},
        {0, 0, 500, std::nullopt},
        {0xFFFFFFFF, 0xFFFFFFFF, 500, std::nullopt},
        {260, 300, 250, 78'000},
        {260, 300, 2000, 78'000},
        {260, 300, 249, std::nullopt},
        {260, 300, 2001, std::nullopt},
        {260, 300, 0, std::nullopt},
        // Judged at the runtime's full width, never by the low half.
        {kHighHalf | 260, 300, 500, std::nullopt},
        {260, kHighHalf | 300, 500, std::nullopt},
        {260, 300, kHighHalf | 500, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " @" +
                     std::to_string(c.dpi));
        // Only the size fields are set; the reader's other settings keep StandInReader's defaults,
        // which every passing row relies on being valid.
        const auto got = check_secugen_image_size(
            fields_of({.width = c.width, .height = c.height, .dpi = c.dpi}));
        if (c.size) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.size);
        } else {
            // Every refusal uses the single image-size sentence, whichever bound failed.
            EXPECT_EQ(got, std::unexpected(std::string(kSecugenImageSizeSentence)));
        }
    }
}

TEST(SecugenDeviceRecord, SerialTable) {
    struct Case {
        const char* name;
        std::string field;  // copied into the 16-byte field, zero-padded
        std::optional<std::string> serial;
    };
    // The 16-byte field must contain a NUL, so 15 characters is the longest serial. Allowed
    // characters are ASCII letters, digits, '-', '_' and '.', an empty serial is refused, and
    // bytes after the first NUL are never looked at.
    const Case cases[] = {
        {"ordinary", "H58200012345", "H58200012345"},
        {"all the allowed characters", "aZ09-_.", "aZ09-_."},
        {"15 bytes and a NUL", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"16 bytes, no NUL", "ABCDEFGHIJKLMNOP", std::nullopt},
        {"empty", "", std::nullopt},
        {"a space", "SG 0001", std::nullopt},
        {"a slash", "SG/0001", std::nullopt},
        {"valid UTF-8 outside the set", "SG\xC3\xA9", std::nullopt},
        {"not UTF-8", "SG\xFF", std::nullopt},
        {"bytes after the first NUL are ignored", std::string("AB\0 \xFF", 5), "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised, so a field shorter than 16 bytes is NUL-padded.
        SecugenRecord record{};
        std::memcpy(record.data() + SGFAKE_RECORD_SERIAL, c.field.data(), c.field.size());
        const auto got = parse_secugen_serial(read_secugen_device_record(
            std::span<const std::uint8_t, kSecugenDeviceRecordBytes>(record)));
        if (c.serial)
            EXPECT_EQ(got, *c.serial);
        else
            EXPECT_EQ(got, std::unexpected(std::string(kSecugenSerialInvalidSentence)));
    }
}

TEST(SecugenSetupCheck, Table) {
    struct Case {
        const char* name;
        records::SecugenSetup setup;
        bool accepted;
    };
    // The index must be 0 to 9, and both ids must be non-nil. A saved serial, when present,
    // follows the same rules as one read from the record; an absent serial is accepted.
    const Case cases[] = {
        {"index 0, no serial", setup_at(0), true},
        {"index 9 with a serial", setup_at(9, "H58-2_0.1"), true},
        {"index 10", setup_at(10), false},
        {"nil device", {Uuid{}, some_uuid(2), 0, {}}, false},
        {"nil branch", {some_uuid(1), Uuid{}, 0, {}}, false},
        {"15-byte serial", setup_at(0, "ABCDEFGHIJKLMNO"), true},
        {"16-byte serial", setup_at(0, "ABCDEFGHIJKLMNOP"), false},
        {"empty serial", setup_at(0, ""), false},
        {"serial with a space", setup_at(0, "SG 1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = validate_secugen_setup(c.setup);
        if (c.accepted)
            EXPECT_TRUE(got) << got.error();
        else
            EXPECT_EQ(got, std::unexpected(std::string(kSecugenSetupRefusedSentence)));
    }
}

// The scan slot and the cancel counter.

TEST(ScanSlotClaim, OneScanAtATimeAndDroppingTheClaimFreesTheSlot) {
    // Starting the counter at 7 shows the claim's cancel snapshots the counter as it stands at
    // claiming time.
    auto slot = std::make_shared<core::ScanSlot>();
    slot->counter = 7;
    std::optional<ScanClaim> moved;
    {
        auto first = claim_scan_slot(slot);
        ASSERT_TRUE(first);
        EXPECT_TRUE(slot->scanning);
        EXPECT_EQ(first->cancel().value, 7u);
        EXPECT_FALSE(first->cancel().cancelled());
        // A second claim while the first lives is refused with its own sentence and leaves the
        // slot scanning.
        EXPECT_EQ(claim_scan_slot(slot).error(), kScanAlreadyRunningSentence);
        // Moves the claim out of the block, so the block's end destroys only the moved-from
        // object.
        moved.emplace(std::move(*first));
    }
    // The moved-from claim freed nothing: the slot is free once the last owner ends.
    EXPECT_TRUE(slot->scanning);
    // Any change of the counter after the snapshot of 7 counts as a cancel for that claim.
    ++slot->counter;
    EXPECT_TRUE(moved->cancel().cancelled());
    moved.reset();
    EXPECT_FALSE(slot->scanning);
    // A fresh claim snapshots the moved counter, 8, so the earlier increment does not cancel it.
    auto again = claim_scan_slot(slot);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cancel().value, 8u);
}

TEST(ScanSlotClaim, CancelWinsOverTheDeadline) {
    test::FakeClock clock;
    auto counter = std::make_shared<core::Counter>(3);
    // The cancel remembers 3; storing 4 later marks it cancelled, and storing 3 again undoes that.
    const ScanCancel cancel = capture_scan_cancel(counter);
    const auto now = clock.monotonic();
    struct Case {
        bool moved;
        std::chrono::nanoseconds deadline;
        std::optional<std::string_view> sentence;
    };
    // The deadline is exclusive: one nanosecond left continues, while exactly now times out. A
    // moved counter reports cancelled even when the deadline has been reached.
    const Case cases[] = {
        {false, now + 1ns, std::nullopt},         {false, now, kScanTimedOutSentence},
        {false, now - 1s, kScanTimedOutSentence}, {true, now + 1s, kScanCancelledSentence},
        {true, now, kScanCancelledSentence},
    };
    for (const Case& c : cases) {
        counter->store(c.moved ? 4 : 3);
        const auto got = check_scan_continues(cancel, c.deadline, clock);
        if (c.sentence)
            EXPECT_EQ(got, std::unexpected(std::string(*c.sentence)));
        else
            EXPECT_TRUE(got);
    }
}

// Capturing from an opened reader, on a fake clock that the stand-in moves by the time-out it
// is given and that the capture's pauses move too.
class Capture : public ::testing::Test {
  protected:
    // Declared first because the later members read or capture it while they are built.
    test::FakeClock clock_;
    // Kept in an optional so restart can destroy the script and build a new one on the same clock.
    std::optional<SecugenStandIn> script_{std::in_place, clock_};
    // Refers into script_'s storage; restart rebuilds the script there with emplace, and the tests
    // go on using this reference.
    SecugenStandIn& standin_ = *script_;
    std::shared_ptr<core::ScanSlot> slot_ = std::make_shared<core::ScanSlot>();
    // Pauses advance the fake clock instead of sleeping, so each 10 ms pause enters the deadline
    // arithmetic without any real waiting.
    SecugenTiming timing_{&clock_, [this](std::chrono::milliseconds d) { clock_.advance(d); }};
    // Capture deadlines are start_ plus a budget, measured on the fake clock.
    std::chrono::nanoseconds start_ = clock_.monotonic();

    // Index 2 with device id 2 matches setup_at(2), which capture opens.
    void SetUp() override { standin_.attach(2, StandInReader{.device_id = 2}); }

    // A fresh script, still on the fixture's clock, and a capture that starts now.
    void restart() {
        // The old script is destroyed before the new one is built in its place.
        script_.reset();
        script_.emplace(clock_);
        SetUp();
        // Each row measures its budget from the clock as earlier rows left it.
        start_ = clock_.monotonic();
    }

    std::expected<records::TemplateBytes, std::string> capture(bool enrolling,
                                                               std::chrono::nanoseconds budget,
                                                               std::uint8_t finger = 3) {
        // Opens, claims and captures in that order. Both the runtime and the claim end when this
        // returns, which lets tests check afterwards that the slot is free and nothing is loaded.
        auto runtime = open_secugen_reader(setup_at(2));
        // The prefixes keep an early open or claim failure from matching an expected capture
        // sentence.
        if (!runtime)
            return std::unexpected("open: " + runtime.error());
        auto claim = claim_scan_slot(slot_);
        if (!claim)
            return std::unexpected("claim: " + claim.error());
        return capture_secugen_template(*runtime, finger, enrolling, *claim, start_ + budget,
                                        timing_);
    }

    // The first argument of each GetImageEx call is its time-out in milliseconds, listed in call
    // order.
    std::vector<std::uint32_t> call_timeouts() const {
        std::vector<std::uint32_t> waits;
        for (const auto& e : standin_.calls(SGFAKE_GET_IMAGE_EX))
            waits.push_back(e.args[0]);
        return waits;
    }

    static records::TemplateBytes template_of(std::string_view label) {
        // The script's template for a label is copied into the fixed-size TemplateBytes a capture
        // returns; bytes past it stay zero.
        const auto bytes = SecugenStandIn::template_for(label);
        records::TemplateBytes out{};
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    }
};

TEST_F(Capture, AFingerGivesItsTemplate) {
    // The finger lands at 700 ms. The first 500 ms call finds nothing, and the 10 ms pause brings
    // the clock to 510 ms. The second call then sees the touch, hence two waits of 500.
    standin_.add_touch(start_ + 700ms, "left-index", 80);
    const auto got = capture(true, 20s, 4);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, template_of("left-index"));
    EXPECT_EQ(call_timeouts(), (std::vector<std::uint32_t>{500, 500}));
    for (const auto& e : standin_.calls(SGFAKE_GET_IMAGE_EX)) {
        // During enrolment every GetImageEx call gets 50 as its second argument.
        EXPECT_EQ(e.args[1], 50u);
        EXPECT_EQ(e.args[2], 0u);  // no window
    }
    const auto quality = standin_.calls(SGFAKE_GET_IMAGE_QUALITY);
    ASSERT_EQ(quality.size(), 1u);
    // Quality is measured over the record's 260 × 300 image.
    EXPECT_EQ(quality[0].args[0], 260u);
    EXPECT_EQ(quality[0].args[1], 300u);
    EXPECT_EQ(quality[0].args[2], 0u);
    const auto made = standin_.calls(SGFAKE_CREATE_TEMPLATE);
    ASSERT_EQ(made.size(), 1u);
    // CreateTemplate gets the finger, two zero arguments, and the quality 80 measured on the kept
    // image.
    EXPECT_EQ(std::vector<std::uint32_t>(made[0].args, made[0].args + 4),
              (std::vector<std::uint32_t>{4, 0, 0, 80}));
    EXPECT_FALSE(slot_->scanning);
    EXPECT_TRUE(nothing_loaded());
}

TEST_F(Capture, CallTimeoutTable) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds left;
        std::vector<std::uint32_t> first_waits;
    };
    // Each call waits at most 500 ms and is followed by a 10 ms pause; the last waits for what
    // remains, floored to whole milliseconds but at least 1. For 2 s, three 510 ms rounds leave
    // 470; 999.9 ms leaves 489.9 after one round, floored to 489; 0.5 ms becomes 1.
    const Case cases[] = {
        {"30 ms left", 30ms, {30}},
        {"2 s left", 2s, {500, 500, 500, 470}},
        {"under 1 ms left", 500us, {1}},
        {"999.9 ms left", 999'900us, {500, 489}},
        {"nothing left: no call at all", 0ns, {}},
        {"past the deadline", -5s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No touch is scripted, so every row ends in a time-out.
        restart();
        EXPECT_EQ(capture(false, c.left), std::unexpected(std::string(kScanTimedOutSentence)));
        EXPECT_EQ(call_timeouts(), c.first_waits);
    }
}

TEST_F(Capture, TheCaptureEndsAtTheEarlierOfTheCallersDeadlineAndEightSeconds) {
    struct Case {
        std::chrono::nanoseconds deadline;
        std::chrono::nanoseconds ends_after;
    };
    // A deadline beyond 8 s is capped at 8 s, while a shorter deadline ends the capture exactly
    // there.
    const Case cases[] = {{20s, 8s}, {12s, 8s}, {8s, 8s}, {3s, 3s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deadline.count());
        restart();
        EXPECT_EQ(capture(true, c.deadline), std::unexpected(std::string(kScanTimedOutSentence)));
        // The elapsed fake time shows exactly where the capture stopped.
        EXPECT_EQ(clock_.monotonic() - start_, c.ends_after);
        const auto waits = call_timeouts();
        ASSERT_FALSE(waits.empty());
        // No single call waits longer than 500 ms, however much time is left.
        for (std::uint32_t w : waits)
            EXPECT_LE(w, 500u);
    }
    // Calls of 500 ms, each followed by a 10 ms pause; the last one waits for what remains:
    // 3 s are 5 × 510 ms, then 450 ms.
    EXPECT_EQ(call_timeouts().size(), 6u);
    EXPECT_EQ(call_timeouts().back(), 450u);
}

TEST_F(Capture, QualityTable) {
    struct Case {
        const char* name;
        bool enrolling;
        SgfpmDword first_quality;
        std::expected<std::string, std::string> result;  // the label whose template comes back
    };
    // Quality above 100 is invalid and ends the capture. Enrolment keeps images of at least 50 and
    // identification of at least 40; a discarded image lets the capture go on to the second touch.
    const Case cases[] = {
        {"quality 100 is used", true, 100, "first"},
        {"quality 101 fails the capture", true, 101,
         std::unexpected(std::string(kSecugenQualityInvalidSentence))},
        {"a quality read at its full width, not its low half", true, (SgfpmDword{1} << 32) | 60,
         std::unexpected(std::string(kSecugenQualityInvalidSentence))},
        {"enrolment discards 45 and goes on", true, 45, "second"},
        {"enrolment uses 50", true, 50, "first"},
        {"identification uses 45", false, 45, "first"},
        {"identification discards 39", false, 39, "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The first touch carries the row's quality; the second, at 1.5 s with quality 90, is what
        // a discarded first image falls back to.
        standin_.add_touch(start_ + 100ms, "first", c.first_quality);
        standin_.add_touch(start_ + 1500ms, "second", 90);
        const auto got = capture(c.enrolling, 12s);
        if (c.result) {
            EXPECT_EQ(got, template_of(*c.result));
            const auto made = standin_.calls(SGFAKE_CREATE_TEMPLATE);
            ASSERT_EQ(made.size(), 1u);
            // CreateTemplate receives the quality measured on the kept image.
            EXPECT_EQ(made[0].args[3], *c.result == "first" ? c.first_quality : 90u);
        } else {
            EXPECT_EQ(got, std::unexpected(c.result.error()));
            // An invalid quality ends the capture before any template is made.
            EXPECT_TRUE(standin_.calls(SGFAKE_CREATE_TEMPLATE).empty());
        }
        for (const auto& e : standin_.calls(SGFAKE_GET_IMAGE_EX))
            EXPECT_EQ(e.args[1], c.enrolling ? 50u : 40u);
    }
}

TEST_F(Capture, APoorImageIsClearedBeforeTheNextAttempt) {
    standin_.add_touch(start_ + 100ms, "poor", 45);
    standin_.add_touch(start_ + 3s, "good", 80);
    // The attempt after the poor image answers success without writing the buffer: its quality
    // must be measured on a blank image, not on the poor one left behind.
    bool pushed = false;
    // Right after the first quality call, a zero code is pushed for the next GetImageEx, so it
    // answers success without writing any image.
    standin_.on_call([&](const sgfake_entry& e) {
        if (e.call == SGFAKE_GET_IMAGE_QUALITY && !pushed) {
            pushed = true;
            sgfake_push_code(SGFAKE_GET_IMAGE_EX, 0);
        }
    });
    const auto got = capture(true, 20s);
    EXPECT_EQ(got, template_of("good"));
    std::vector<std::uint32_t> measured;
    for (const auto& e : standin_.calls(SGFAKE_GET_IMAGE_QUALITY))
        measured.push_back(e.args[3]);
    // The second measurement must read 0, the cleared buffer, between the poor 45 and the good 80.
    EXPECT_EQ(measured, (std::vector<std::uint32_t>{45, 0, 80}));
}

TEST_F(Capture, ACancelDuringACallWinsEvenOverAGoodImage) {
    standin_.add_touch(start_ + 100ms, "good", 90);
    standin_.on_call([&](const sgfake_entry& e) {
        // The counter moves while the first GetImageEx runs, so the touch at 100 ms is thrown away
        // and no quality is measured.
        if (e.call == SGFAKE_GET_IMAGE_EX)
            ++slot_->counter;
    });
    EXPECT_EQ(capture(true, 20s), std::unexpected(std::string(kScanCancelledSentence)));
    EXPECT_EQ(standin_.calls(SGFAKE_GET_IMAGE_EX).size(), 1u);
    EXPECT_TRUE(standin_.calls(SGFAKE_GET_IMAGE_QUALITY).empty());
    // The claim is released even when the capture is cancelled.
    EXPECT_FALSE(slot_->scanning);
}

TEST_F(Capture, ACancelDuringTheLastCallWinsOverTheTimeOut) {
    standin_.on_call([&](const sgfake_entry& e) {
        if (e.call == SGFAKE_GET_IMAGE_EX)
            ++slot_->counter;
    });
    // The only call runs to the deadline and is cancelled while it waits.
    EXPECT_EQ(capture(true, 300ms), std::unexpected(std::string(kScanCancelledSentence)));
    // A single call whose time-out is the whole 300 ms budget; its end reaches the deadline, yet
    // cancelled is what is reported.
    EXPECT_EQ(call_timeouts(), (std::vector<std::uint32_t>{300}));
}

TEST_F(Capture, ACancelWhileTheTemplateIsMadeDropsIt) {
    standin_.add_touch(start_ + 100ms, "good", 90);
    standin_.on_call([&](const sgfake_entry& e) {
        // The counter moves inside CreateTemplate, so the template is made once and then
        // discarded.
        if (e.call == SGFAKE_CREATE_TEMPLATE)
            ++slot_->counter;
    });
    EXPECT_EQ(capture(false, 12s), std::unexpected(std::string(kScanCancelledSentence)));
    EXPECT_EQ(standin_.calls(SGFAKE_CREATE_TEMPLATE).size(), 1u);
}

TEST_F(Capture, ACancelBeforeTheCaptureMakesNoCall) {
    auto runtime = open_secugen_reader(setup_at(2));
    ASSERT_TRUE(runtime) << runtime.error();
    auto claim = claim_scan_slot(slot_);
    ASSERT_TRUE(claim);
    // Moved after claiming, so the capture's first check sees the cancel before any GetImageEx
    // call.
    ++slot_->counter;
    EXPECT_EQ(capture_secugen_template(*runtime, 1, true, *claim, start_ + 20s, timing_),
              std::unexpected(std::string(kScanCancelledSentence)));
    EXPECT_TRUE(standin_.calls(SGFAKE_GET_IMAGE_EX).empty());
}

TEST_F(Capture, RuntimeCodesEndTheCaptureWithTheirSentence) {
    struct Case {
        sgfake_call call;
        std::uint32_t code;
        const char* sentence;
    };
    // Each pushed code replaces the runtime's answer to that one call in an otherwise good
    // capture; the rows fix which sentence each code must produce.
    const Case cases[] = {
        {SGFAKE_GET_IMAGE_EX, 57, kNotClear},
        {SGFAKE_GET_IMAGE_EX, 55, kDisconnected},
        {SGFAKE_GET_IMAGE_QUALITY, 3, kGeneric},
        {SGFAKE_CREATE_TEMPLATE, 101, kNotClear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        restart();
        standin_.add_touch(start_ + 100ms, "good", 90);
        standin_.push_code(c.call, c.code);
        EXPECT_EQ(capture(true, 20s), std::unexpected(std::string(c.sentence)));
    }
}

TEST_F(Capture, NoReaderOpenIsRefusedBeforeAnyCall) {
    // A runtime loaded without opening a reader fails the image-size check, so no image is
    // requested.
    auto runtime = load_secugen_runtime();
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto claim = claim_scan_slot(slot_);
    ASSERT_TRUE(claim);
    EXPECT_EQ(capture_secugen_template(*runtime, 1, true, *claim, start_ + 20s, timing_),
              std::unexpected(std::string(kSecugenImageSizeSentence)));
    EXPECT_TRUE(standin_.calls(SGFAKE_GET_IMAGE_EX).empty());
}

TEST_F(Capture, MatchTable) {
    // Match rules fix the flag the match call reports for a pair of labels; 2 and a value with bit
    // 32 set are both refused as invalid.
    standin_.add_match_rule("left", "odd", 2);
    standin_.add_match_rule("left", "wide", (SgfpmDword{1} << 32) | 1);
    auto runtime = open_secugen_reader(setup_at(2));
    ASSERT_TRUE(runtime) << runtime.error();
    const auto t = [](const char* label) { return SecugenStandIn::template_for(label); };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> first, second;
        std::expected<bool, std::string> result;
    };
    // Templates must be exactly as long as the script's: the rows name 399 and 401 bytes, and
    // short, long or empty templates are refused before the runtime is called.
    std::vector<std::uint8_t> short_one = t("left");
    short_one.pop_back();
    std::vector<std::uint8_t> long_one = t("left");
    long_one.push_back(0);
    const std::unexpected<std::string> bad_length{std::string(kSecugenTemplateLengthSentence)};
    const Case cases[] = {
        {"same finger", t("left"), t("left"), true},
        {"other finger", t("left"), t("right"), false},
        {"a flag of 2", t("left"), t("odd"),
         std::unexpected(std::string(kSecugenMatchInvalidSentence))},
        {"a flag read at its full width, not its low half", t("left"), t("wide"),
         std::unexpected(std::string(kSecugenMatchInvalidSentence))},
        {"399 bytes", short_one, t("left"), bad_length},
        {"401 bytes", t("left"), long_one, bad_length},
        {"empty", {}, t("left"), bad_length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_secugen_templates(*runtime, c.first, c.second), c.result);
    }
    const auto calls = standin_.calls(SGFAKE_MATCH_TEMPLATE);
    // Only the four rows with valid lengths reach MatchTemplate; the three length refusals make no
    // call.
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& e : calls) {
        EXPECT_EQ(e.args[0], 7u);
        EXPECT_EQ(e.args[1], 0u);
    }
    // A pushed code 3 makes the match report the generic driver sentence instead of a result.
    standin_.push_code(SGFAKE_MATCH_TEMPLATE, 3);
    EXPECT_EQ(match_secugen_templates(*runtime, t("left"), t("left")),
              std::unexpected(std::string(kGeneric)));
}

// Opening the configured reader.

TEST(SecugenOpen, ProvesTheReaderIsTheExpectedOne) {
    // One script serves every row. Each row resets it, attaches its reader at index 2 when it has
    // one, and runs its extra script.
    SecugenStandIn standin;
    struct Case {
        const char* name;
        std::optional<StandInReader> attached;  // at index 2
        records::SecugenSetup setup;
        std::function<void(SecugenStandIn&)> script;
        std::expected<std::string, std::string> serial;
    };
    const auto refused = [](std::string_view s) { return std::unexpected(std::string(s)); };
    // The default reader: a device id equal to index 2 and the serial ABC-1.
    const StandInReader reader{.device_id = 2, .serial = "ABC-1"};
    // Opening requires the device id to equal the index at full width, plus a valid image size and
    // serial. A saved serial must match exactly, letter case included, while without one any valid
    // serial is accepted.
    const Case cases[] = {
        {"no saved serial", reader, setup_at(2), {}, "ABC-1"},
        {"the saved serial", reader, setup_at(2, "ABC-1"), {}, "ABC-1"},
        {"letter case counts",
         StandInReader{.device_id = 2, .serial = "abc-1"},
         setup_at(2, "ABC-1"),
         {},
         refused(kSecugenOtherReaderSentence)},
        {"another serial", reader, setup_at(2, "ABC-2"), {}, refused(kSecugenOtherReaderSentence)},
        {"another device id",
         StandInReader{.device_id = 5},
         setup_at(2),
         {},
         refused(kSecugenOtherDeviceSentence)},
        {"a device id whose low half alone is the index",
         StandInReader{.device_id = (SgfpmDword{1} << 32) | 2},
         setup_at(2),
         {},
         refused(kSecugenOtherDeviceSentence)},
        {"no reader at the index", std::nullopt, setup_at(2), {}, refused(kDisconnected)},
        {"image too large",
         StandInReader{.device_id = 2, .width = 2048, .height = 513},
         setup_at(2),
         {},
         refused(kSecugenImageSizeSentence)},
        {"a full serial field",
         StandInReader{.device_id = 2, .serial = "ABCDEFGHIJKLMNOP"},
         setup_at(2),
         {},
         refused(kSecugenSerialInvalidSentence)},
        {"an empty serial",
         StandInReader{.device_id = 2, .serial = ""},
         setup_at(2),
         {},
         refused(kSecugenSerialInvalidSentence)},
        {"the record cannot be read", reader, setup_at(2),
         [](SecugenStandIn& s) { s.push_code(SGFAKE_GET_DEVICE_INFO, 60); },
         refused("The reader could not confirm its serial number.")},
        {"the runtime cannot start", reader, setup_at(2),
         [](SecugenStandIn& s) { s.push_code(SGFAKE_CREATE, 55); }, refused(kDisconnected)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sgfake_reset();
        if (c.attached)
            standin.attach(2, *c.attached);
        if (c.script)
            c.script(standin);
        {
            auto runtime = open_secugen_reader(c.setup);
            if (c.serial) {
                ASSERT_TRUE(runtime) << runtime.error();
                // The serial comes from the opened runtime's own device record.
                EXPECT_EQ(parse_secugen_serial(read_secugen_device_record(runtime->device())),
                          *c.serial);
                // Only the configured index is opened.
                EXPECT_EQ(opened_indexes(standin), (std::vector<std::uint32_t>{2}));
            } else {
                EXPECT_EQ(runtime.error(), c.serial.error());
            }
        }
        EXPECT_TRUE(nothing_loaded());
    }
}

TEST(SecugenOpen, ARefusedSetupLoadsNothing) {
    SecugenStandIn standin;
    standin.attach(0, StandInReader{});
    // An index out of range, a serial with a space, and a default setup with nil ids.
    for (const auto& setup : {setup_at(10), setup_at(0, "SG 1"), records::SecugenSetup{}}) {
        EXPECT_EQ(open_secugen_reader(setup).error(), kSecugenSetupRefusedSentence);
        EXPECT_EQ(read_secugen_serial(setup).error(), kSecugenSetupRefusedSentence);
    }
    // The empty log shows validation runs before any library is loaded.
    EXPECT_TRUE(standin.log().empty());
}

TEST(SecugenSerial, ReadsTheSerialAndClosesEverything) {
    SecugenStandIn standin;
    standin.attach(4, StandInReader{.device_id = 4, .serial = "H58.2_0-9"});
    // Opens, reads, then closes: the session ends with CloseDevice then Terminate, and the
    // libraries are unloaded.
    EXPECT_EQ(read_secugen_serial(setup_at(4)), "H58.2_0-9");
    EXPECT_TRUE(nothing_loaded());
    EXPECT_TRUE(session_closed(standin.log()));

    // Index 5 has no reader attached, which gives the disconnected sentence.
    EXPECT_EQ(read_secugen_serial(setup_at(5)), std::unexpected(std::string(kDisconnected)));
    EXPECT_TRUE(nothing_loaded());

    // A poisoned lock passed through SecugenAccess is refused with the runtime-unavailable
    // sentence, and no call is logged.
    Poisonable<SecugenRuntimeLockState> broken;
    broken.poison();
    const auto before = standin.log().size();
    EXPECT_EQ(read_secugen_serial_with(setup_at(4), SecugenAccess{.lock = &broken}),
              std::unexpected(std::string(kSecugenRuntimeUnavailableSentence)));
    EXPECT_EQ(standin.log().size(), before);
}

// Listing.

TEST(SecugenListing, OnlyIndexThree) {
    SecugenStandIn standin;
    // Only index 3 carries a reader.
    standin.attach(3, StandInReader{.device_id = 3});
    const auto listing = enumerate_secugen_devices();
    ASSERT_TRUE(listing);
    const records::ReaderDescription expected{
        3, "SecuGen", "FDx USB reader", "USB index 3", "secugen-fdx", false};
    EXPECT_EQ(*listing, std::vector<records::ReaderDescription>{expected});
    // Every index from 0 to 9 is probed in order, even after the reader has been found.
    EXPECT_EQ(opened_indexes(standin), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(nothing_loaded());
    EXPECT_TRUE(session_closed(standin.log()));
    // The description is built from the index alone, with or without a reader there.
    EXPECT_EQ(secugen_reader_description(0).description, "USB index 0");

    // The string-error form returns the same list when listing succeeds.
    EXPECT_EQ(list_secugen_devices(), std::vector<records::ReaderDescription>{expected});
}

TEST(SecugenListing, EveryIndexEmptyOrADisconnectedRuntimeIsAnEmptyList) {
    SecugenStandIn standin;
    // No reader at any index is a successful empty list, not a failure.
    auto none = enumerate_secugen_devices();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    standin.attach(1, StandInReader{.device_id = 1});
    // Code 55 from Create, which opening maps to the disconnected sentence, gives an empty list
    // here instead of a failure.
    standin.push_code(SGFAKE_CREATE, 55);
    auto disconnected = enumerate_secugen_devices();
    ASSERT_TRUE(disconnected);
    EXPECT_TRUE(disconnected->empty());
    EXPECT_TRUE(nothing_loaded());
}

TEST(SecugenListing, FailureTable) {
    SecugenStandIn standin;
    struct Case {
        const char* name;
        std::function<void()> script;
        SecugenFailure failure;
    };
    // Returns a script that attaches the reader at the index; standin is captured by reference,
    // while index and reader are copied, so each closure outlives the call to at.
    const auto at = [&](std::uint32_t index, StandInReader reader) {
        return [&standin, index, reader] { standin.attach(index, reader); };
    };
    // Codes from Create, Init and OpenDevice pick distinct failure kinds. A record that cannot be
    // read, a wrong id, a bad serial or an unsupported image are all DiscoveryFailed, as is a
    // CloseDevice or GetDeviceInfo that fails or throws.
    const Case cases[] = {
        {"Create answers 6", [&] { standin.push_code(SGFAKE_CREATE, 6); },
         SecugenFailure::DriverProblem},
        {"Init answers 5", [&] { standin.push_code(SGFAKE_INIT, 5); },
         SecugenFailure::RuntimeUnavailable},
        {"a load failure without a code", [&] { standin.set_max_template_size(512); },
         SecugenFailure::RuntimeUnavailable},
        {"OpenDevice answers 8", [&] { standin.push_code(SGFAKE_OPEN_DEVICE, 8); },
         SecugenFailure::NotSupported},
        {"OpenDevice answers 59", [&] { standin.push_code(SGFAKE_OPEN_DEVICE, 59); },
         SecugenFailure::DiscoveryFailed},
        {"the record cannot be read",
         [&] {
             standin.attach(0, StandInReader{});
             standin.push_code(SGFAKE_GET_DEVICE_INFO, 60);
         },
         SecugenFailure::DiscoveryFailed},
        {"another device id", at(6, StandInReader{.device_id = 7}),
         SecugenFailure::DiscoveryFailed},
        {"a full serial field", at(6, StandInReader{.device_id = 6, .serial = "ABCDEFGHIJKLMNOP"}),
         SecugenFailure::DiscoveryFailed},
        {"an empty serial", at(6, StandInReader{.device_id = 6, .serial = ""}),
         SecugenFailure::DiscoveryFailed},
        {"a serial with a space", at(6, StandInReader{.device_id = 6, .serial = "SG 1"}),
         SecugenFailure::DiscoveryFailed},
        {"an unsupported image", at(6, StandInReader{.device_id = 6, .dpi = 2001}),
         SecugenFailure::DiscoveryFailed},
        {"CloseDevice fails",
         [&] {
             standin.attach(6, StandInReader{.device_id = 6});
             standin.push_code(SGFAKE_CLOSE_DEVICE, 3);
         },
         SecugenFailure::DiscoveryFailed},
        {"CloseDevice throws",
         [&] {
             standin.attach(6, StandInReader{.device_id = 6});
             standin.push_code(SGFAKE_CLOSE_DEVICE, SGFAKE_CODE_THROW);
         },
         SecugenFailure::DiscoveryFailed},
        {"GetDeviceInfo throws",
         [&] {
             standin.attach(6, StandInReader{.device_id = 6});
             standin.push_code(SGFAKE_GET_DEVICE_INFO, SGFAKE_CODE_THROW);
         },
         SecugenFailure::DiscoveryFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sgfake_reset();
        // Index 1 always carries a valid reader, so a row fails only because of its own script.
        standin.attach(1, StandInReader{.device_id = 1});
        c.script();
        EXPECT_EQ(enumerate_secugen_devices(), std::unexpected(c.failure));
        EXPECT_TRUE(nothing_loaded());
    }
    // No case broke the runtime lock: the next listing works.
    sgfake_reset();
    standin.attach(1, StandInReader{.device_id = 1});
    EXPECT_TRUE(enumerate_secugen_devices());
}

TEST(SecugenListing, WaitsForTheRuntimeLockHeldByAnotherOperation) {
    SecugenStandIn standin;
    standin.attach(0, StandInReader{});
    std::atomic<bool> finished{false};
    std::optional<SecugenListing> result;
    std::thread lister;
    {
        // Holds the runtime lock for this block; the lister thread must wait for it before it
        // touches the runtime.
        auto held = secugen_runtime_lock().lock();
        ASSERT_TRUE(held);
        lister = std::thread([&] {
            result = enumerate_secugen_devices();
            finished = true;
        });
        // Gives the lister time to run; while the lock is held it must neither finish nor log any
        // call.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(standin.log().empty());
    }
    // The block's end released the lock, and after join the thread's result is read here.
    lister.join();
    ASSERT_TRUE(result && *result);
    // Once the lock is free, the reader at index 0 is found.
    EXPECT_EQ((*result)->size(), 1u);
}

// Listing from an installation of the test's own making.
class SecugenListingPlaces : public ::testing::Test {
  protected:
    test::TempFolder root_{"bv-secugen-list"};
    SecugenStandIn standin_;
    // An installation under the temp folder; runtime_ is the bundled library folder inside it.
    const fs::path app_ = root_.path() / "App";
    const fs::path runtime_ = app_ / "resources" / "secugen" / "4.21" / "x64";

    void SetUp() override {
        // Every test starts with the libraries copied into the bundled folder.
        test::copy_standins(runtime_);
        standin_.attach(0, StandInReader{});
    }

    SecugenAccess access() const {
        SecugenAccess a;
        // The executable is placed inside App, so the bundled folder is found relative to it, with
        // a system folder beside App as the other place.
        a.places = {(app_ / "brelvanta_vkm_desktop").string(), (root_.path() / "system").string()};
        return a;
    }
};

TEST_F(SecugenListingPlaces, ALibraryThatIsNotThereIsMissing) {
    // The untouched copy lists the one reader at index 0.
    ASSERT_EQ(enumerate_secugen_devices_with(access(), nullptr)->size(), 1u);
    // One of the three, or a further library the runtime loads.
    for (const char* name : {"libsgfpamx.so", "libsgfdu03.so"}) {
        SCOPED_TRACE(name);
        // A full copy is restored first, so each iteration removes only its own library.
        test::copy_standins(runtime_);
        fs::remove(runtime_ / name);
        const auto before = standin_.log().size();
        EXPECT_EQ(enumerate_secugen_devices_with(access(), nullptr),
                  std::unexpected(SecugenFailure::RuntimeMissing));
        EXPECT_EQ(list_secugen_devices_with(access()),
                  std::unexpected(std::string(
                      "The bundled SecuGen runtime is missing. Reinstall Brelvanta Gym.")));
        EXPECT_EQ(standin_.log().size(), before);  // nothing was loaded
    }
}

TEST_F(SecugenListingPlaces, FolderTable) {
    struct Case {
        const char* name;
        std::function<void(SecugenAccess&)> arrange;
        SecugenFailure failure;
    };
    // A missing folder or a system folder that is a file is RuntimeMissing. A failed lookup, no
    // executable path, or a library name that is a folder is RuntimeUnavailable.
    const Case cases[] = {
        {"no bundled folder and no system folder",
         [&](SecugenAccess&) { fs::remove_all(app_ / "resources"); },
         SecugenFailure::RuntimeMissing},
        {"the system folder is a file",
         [&](SecugenAccess& a) {
             fs::remove_all(app_ / "resources");
             std::ofstream(a.places.system_folder).put('x');
         },
         SecugenFailure::RuntimeMissing},
        {"the system folder cannot be looked up",
         [&](SecugenAccess& a) {
             fs::remove_all(app_ / "resources");
             // A 5000-character name makes the lookup itself fail rather than simply find nothing.
             a.places.system_folder = "/" + std::string(5000, 'a');
         },
         SecugenFailure::RuntimeUnavailable},
        {"no installation folder", [&](SecugenAccess& a) { a.places.executable.reset(); },
         SecugenFailure::RuntimeUnavailable},
        {"a library that is a folder",
         [&](SecugenAccess&) {
             // Replaces the third listed library file with a folder of the same name.
             fs::remove(runtime_ / kSecugenLibraryFiles[2]);
             fs::create_directory(runtime_ / kSecugenLibraryFiles[2]);
         },
         SecugenFailure::RuntimeUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecugenAccess a = access();
        c.arrange(a);
        EXPECT_EQ(enumerate_secugen_devices_with(a, nullptr), std::unexpected(c.failure));
        EXPECT_TRUE(nothing_loaded());
        // The error code swallows failures from removing a system folder that was never made or
        // whose name is too long.
        std::error_code ignored;
        fs::remove_all(app_ / "resources");
        fs::remove_all(a.places.system_folder, ignored);
        // Restores the bundled libraries for the next row.
        test::copy_standins(runtime_);
    }
}

// Cancelling a listing through the counter it captured.
class SecugenListingCancel : public ::testing::Test {
  protected:
    SecugenStandIn standin_;
    // Starts at 11, so each cancel captured from it snapshots 11 and any later increment cancels.
    std::shared_ptr<core::Counter> generation_ = std::make_shared<core::Counter>(11);

    void SetUp() override { standin_.attach(3, StandInReader{.device_id = 3}); }

    void cancel_at_open_of(std::uint32_t index) {
        // Moves the counter while OpenDevice runs for the given index.
        standin_.on_call([this, index](const sgfake_entry& e) {
            if (e.call == SGFAKE_OPEN_DEVICE && e.args[0] == index)
                ++*generation_;
        });
    }
};

TEST_F(SecugenListingCancel, AnUnmovedCounterListsAsUsual) {
    EXPECT_EQ(enumerate_secugen_devices_cancellable(capture_scan_cancel(generation_))->size(), 1u);
}

TEST_F(SecugenListingCancel, ACancelBeforeTheStartLoadsNothing) {
    const ScanCancel cancel = capture_scan_cancel(generation_);
    ++*generation_;
    EXPECT_EQ(enumerate_secugen_devices_cancellable(cancel),
              std::unexpected(SecugenFailure::Cancelled));
    EXPECT_TRUE(standin_.log().empty());
}

TEST_F(SecugenListingCancel, ACancelBetweenIndexesStopsBeforeTheNext) {
    // The counter moves during index 4's probe, so index 5 is never opened, yet the session is
    // still closed and the libraries unloaded.
    cancel_at_open_of(4);
    EXPECT_EQ(enumerate_secugen_devices_cancellable(capture_scan_cancel(generation_)),
              std::unexpected(SecugenFailure::Cancelled));
    EXPECT_EQ(opened_indexes(standin_), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(nothing_loaded());
    EXPECT_TRUE(session_closed(standin_.log()));
}

TEST_F(SecugenListingCancel, ACancelAfterTheLastIndexDropsTheList) {
    // Cancelled during the last probe: all ten indexes were opened, but the list found is dropped.
    cancel_at_open_of(9);
    EXPECT_EQ(enumerate_secugen_devices_cancellable(capture_scan_cancel(generation_)),
              std::unexpected(SecugenFailure::Cancelled));
    EXPECT_EQ(opened_indexes(standin_).size(), 10u);
    EXPECT_TRUE(nothing_loaded());
}

TEST_F(SecugenListingCancel, TheScanSlotsCounterCancelsToo) {
    auto slot = std::make_shared<core::ScanSlot>();
    // The claim's cancel follows the slot's counter, so moving that counter during index 0's probe
    // cancels the listing.
    auto claim = claim_scan_slot(slot);
    ASSERT_TRUE(claim);
    standin_.on_call([&](const sgfake_entry& e) {
        if (e.call == SGFAKE_OPEN_DEVICE && e.args[0] == 0)
            ++slot->counter;
    });
    EXPECT_EQ(enumerate_secugen_devices_cancellable(claim->cancel()),
              std::unexpected(SecugenFailure::Cancelled));
}

TEST(SecugenListingLock, ABrokenLockFailsTheDiscoveryAtOnce) {
    SecugenStandIn standin;
    standin.attach(0, StandInReader{});
    Poisonable<SecugenRuntimeLockState> broken;
    broken.poison();
    const SecugenAccess access{.lock = &broken};
    auto counter = std::make_shared<core::Counter>(0);
    const ScanCancel cancel = capture_scan_cancel(counter);
    // With or without a cancel, a broken lock is DiscoveryFailed; the string form reports
    // incomplete discovery, and the empty log shows nothing was loaded.
    EXPECT_EQ(enumerate_secugen_devices_with(access, nullptr),
              std::unexpected(SecugenFailure::DiscoveryFailed));
    EXPECT_EQ(enumerate_secugen_devices_with(access, &cancel),
              std::unexpected(SecugenFailure::DiscoveryFailed));
    EXPECT_EQ(list_secugen_devices_with(access),
              std::unexpected(std::string("SecuGen reader discovery could not be completed. Check "
                                          "its driver and reconnect the reader.")));
    EXPECT_TRUE(standin.log().empty());
}

}  // namespace
}  // namespace bv::readers

namespace bv::readers {
namespace {

// Reader detection's port reaches this listing, and its cancel is the detection's generation.
TEST(SecugenListing, DetectionPortListsAndStopsWhenTheGenerationMoves) {
    SecugenStandIn standin;
    standin.attach(3, StandInReader{.device_id = 3});
    auto generation = std::make_shared<core::Counter>(4);
    const SecugenListingPort port = secugen_listing_port();

    // The expected generation 4 equals the counter's current value, so the listing runs.
    auto listed = port(DetectionCancel{generation, 4});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().description, "USB index 3");

    // An expected 3 against the counter's 4 counts as cancelled, and the listing stops with
    // nothing left loaded.
    EXPECT_EQ(port(DetectionCancel{generation, 3}), std::unexpected(SecugenFailure::Cancelled));
    EXPECT_TRUE(nothing_loaded());
}

}  // namespace
}  // namespace bv::readers
