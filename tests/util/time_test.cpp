/*
 * Checks RFC 3339 reading and millisecond writing, and the Poisonable lock wrapper. The timestamp
 * cases pin offsets, fractions and leap seconds to seconds since the epoch plus nanoseconds, and
 * written text is read back to show both sides agree. The Poisonable cases show that a holder
 * throwing poisons the value for good, that a guard taken during unwinding does not, and that
 * concurrent holders are serialised.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "util/poisonable.hpp"
#include "util/rfc3339.hpp"

namespace bv {
namespace {

TEST(Rfc3339, ReadsValidForms) {
    struct Case {
        std::string_view text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    // Offsets worked through: 12:00 at +02:00 and 09:30 at -00:30 are both 10:00 UTC, the same
    // second as the Z row; lower-case 't' and 'z' and a space separator are accepted.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1970-01-01t00:00:00z", 0, 0},
        {"1970-01-01 00:00:01.5Z", 1, 500'000'000},
        {"2026-12-13T12:00:00+02:00", 1'797'156'000, 0},
        {"2026-12-13T10:00:00Z", 1'797'156'000, 0},
        {"2026-12-13T09:30:00-00:30", 1'797'156'000, 0},
        // Summer in the tests' zone, written with its summer offset.
        {"2026-07-15T09:30:00-02:30", 1'784'116'800, 0},
        {"2024-02-29T00:00:00.123456789123Z", 1'709'164'800, 123'456'789},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799, 999'000'000},
        {"1969-12-31T23:59:59Z", -1, 0},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0},
        // A leap second is the last second of a UTC day, held as the next day's first.
        {"2016-12-31T23:59:60Z", 1'483'228'800, 0},
        {"2016-12-31T23:59:60.5Z", 1'483'228'800, 500'000'000},
        {"2017-01-01T01:29:60+01:30", 1'483'228'800, 0},
        {"2016-12-31T18:59:60-05:00", 1'483'228'800, 0},
        {"2017-01-01T00:59:60+01:00", 1'483'228'800, 0},
    };
    // Digits past the ninth fractional place are dropped, so .123456789123 keeps 123456789
    // nanoseconds; 01:29:60+01:30 is 23:59:60 UTC and so is read.
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->seconds, c.seconds) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
    }
}

TEST(Rfc3339, RefusesImpossibleOrMalformedTexts) {
    // 00:59:60+02:00 is 22:59:60 UTC and fails; the offset needs a colon and hours below 24, a
    // fraction needs at least one digit, and the year must be four unsigned digits.
    for (std::string_view bad :
         {"", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2025-02-29T00:00:00Z",
          "2026-04-31T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",
          "2026-01-01T00:00:61Z", "2026-01-01T00:00:00", "2026-01-01X00:00:00Z",
          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+0200", "2026-01-01T00:00:00+24:00",
          "2026-01-01T00:00:00Z ", "26-01-01T00:00:00Z", "2026-1-01T00:00:00Z",
          "+2026-01-01T00:00:00Z",
          // Second 60 anywhere but 23:59:60 in UTC.
          "2026-01-01T12:30:60Z", "2016-12-31T23:58:60Z", "2016-12-31T22:59:60Z",
          "2016-12-31T23:59:60+01:00", "2016-12-31T23:59:60-00:01", "2017-01-01T00:59:60+02:00"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

TEST(Rfc3339, WritesTheMillisecondForm) {
    EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_rfc3339_millis(1'797'156'000'123), "2026-12-13T10:00:00.123Z");
    // Summer in the tests' zone: UTC all the same, not its local time shifted by its winter offset.
    EXPECT_EQ(format_rfc3339_millis(1'784'116'800'000), "2026-07-15T12:00:00.000Z");
    // Negative input floors: -1 ms is the last millisecond of 1969, not a negative fraction.
    EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339_millis(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339_millis(1'709'164'800'000).size(), 24u);
    auto back = parse_rfc3339(format_rfc3339_millis(1'797'156'000'123));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seconds, 1'797'156'000);
    EXPECT_EQ(back->nanos, 123'000'000u);
}

TEST(Poisonable, AHolderThatThrowsPoisonsForGood) {
    Poisonable<int> p(1);
    {
        auto g = p.lock();
        ASSERT_TRUE(g);
        **g = 2;
    }
    EXPECT_FALSE(p.is_poisoned());
    // The exception passes the live guard, which poisons the value; from then on lock() yields
    // nothing that tests true.
    try {
        auto g = p.lock();
        **g = 3;
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(p.is_poisoned());
    EXPECT_FALSE(p.lock());
}

TEST(Poisonable, AGuardTakenDuringUnwindingDoesNotPoisonByItself) {
    Poisonable<int> p(0);
    struct Cleanup {
        Poisonable<int>& p;
        ~Cleanup() {
            auto g = p.lock();
            if (g)
                **g = 5;
        }
    };
    // Cleanup's destructor runs while another exception unwinds; the guard it takes is created and
    // released within that unwinding, so it does not poison and its write of 5 is kept.
    try {
        Cleanup c{p};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(p.is_poisoned());
    auto g = p.lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 5);
}

TEST(Poisonable, SerialisesHolders) {
    Poisonable<int> p(0);
    std::vector<std::thread> ts;
    // Four threads each add 1 a thousand times under the lock; a total of 4000 shows no increment
    // was lost.
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                auto g = p.lock();
                **g += 1;
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(**p.lock(), 4000);
}

}  // namespace
}  // namespace bv
