// When the plug-in may hook windows: the installer's offer and the one-time registration.
#include "lifetime_rule.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <vector>

namespace canvas {
namespace {

// An offer meet_lifetime accepts. Of the versions tried, 0x10000 is the lowest that passes, while
// 0xFFFF and any negative version fail.
constexpr lifetime_view kUsable{true, true, true, 0x10000};

struct offer_case {
    lifetime_view view;
    status expected;
};

void PrintTo(const offer_case& c, std::ostream* os) {
    *os << "api version " << c.view.api_version;
}

class LifetimeOffer : public ::testing::TestWithParam<offer_case> {};

// A refused offer must neither call the registration nor mark it done; an accepted one calls it
// exactly once and sets registered to 1.
TEST_P(LifetimeOffer, RefusesAnUnusableOfferWithoutRegistering) {
    std::uint32_t registered = 0;
    int calls = 0;
    const status result = meet_lifetime(GetParam().view, registered, [&] {
        ++calls;
        return 0;
    });
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_EQ(registered, result == status::ok ? 1u : 0u);
    EXPECT_EQ(calls, result == status::ok ? 1 : 0);
}

// Each case clears one of the three flags, or moves the version below, above or far above the
// threshold.
INSTANTIATE_TEST_SUITE_P(
    Offers, LifetimeOffer,
    ::testing::Values(offer_case{kUsable, status::ok},
                      offer_case{{true, true, true, 0xFFFF}, status::api_lifetime_failed},
                      offer_case{{true, true, true, 0x7FFFFFFF}, status::ok},
                      offer_case{{true, true, true, -0x10000}, status::api_lifetime_failed},
                      offer_case{{false, true, true, 0x10000}, status::api_lifetime_failed},
                      offer_case{{true, false, true, 0x10000}, status::api_lifetime_failed},
                      offer_case{{true, true, false, 0x10000}, status::api_lifetime_failed}));

TEST(LifetimeRegistration, NegativeAnswerIsRetriedThenSuccessIsFinal) {
    std::uint32_t registered = 0;
    // What the installer answers to successive registrations.
    const std::vector<int> answers{-1, -2147483647 - 1, 0, 5};
    std::size_t calls = 0;
    auto registration = [&] { return answers.at(calls++); };

    // Each negative answer leaves registered at 0, so the next attach tries again; 0 counts as
    // success.
    EXPECT_EQ(meet_lifetime(kUsable, registered, registration), status::api_lifetime_failed);
    EXPECT_EQ(registered, 0u);
    EXPECT_EQ(meet_lifetime(kUsable, registered, registration), status::api_lifetime_failed);
    EXPECT_EQ(registered, 0u);
    EXPECT_EQ(meet_lifetime(kUsable, registered, registration), status::ok);
    EXPECT_EQ(registered, 1u);
    EXPECT_EQ(calls, 3u);
    // Once registered, later calls do not register again, so the final answer of 5 is never read
    // and the count stays at 3.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(meet_lifetime(kUsable, registered, registration), status::ok);
    }
    EXPECT_EQ(calls, 3u);
}

TEST(LifetimeRegistration, OfferIsCheckedOnEveryAttachEvenAfterRegistering) {
    // Registration is already done here, so only the offer check can fail, and it must fail
    // without calling the registration.
    std::uint32_t registered = 1;
    int calls = 0;
    auto registration = [&] { return ++calls; };
    EXPECT_EQ(meet_lifetime({true, true, true, 0xFFFF}, registered, registration),
              status::api_lifetime_failed);
    EXPECT_EQ(meet_lifetime({false, false, false, 0}, registered, registration),
              status::api_lifetime_failed);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace canvas
