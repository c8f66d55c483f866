// The terminal address as a browser's URL parser reads it: what is accepted, in its canonical
// form, and which sentence refuses the rest.
#include "readers/terminal_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bv::readers {
namespace {

namespace s = terminal_sentence;

TEST(TerminalAddress, Table) {
    // The sentences are copied into std::string so they fit the expected field of Case next to the
    // URLs.
    const std::string form(s::kAddressForm);
    const std::string enter(s::kEnterAddress);
    const std::string priv(s::kPrivateAddress);
    struct Case {
        std::string text;
        std::string expected;  // a base URL, or the sentence
    } cases[] = {
        {"https://192.168.1.20", "https://192.168.1.20/"},
        {"https://192.168.1.20:8443/", "https://192.168.1.20:8443/"},
        {"https://192.168.1.20:443/", "https://192.168.1.20/"},
        {"https://[fd00::5]/", "https://[fd00::5]/"},
        {"https://[FD00:0:0::5]:8443", "https://[fd00::5]:8443/"},
        {"  https://192.168.1.20/\n", "https://192.168.1.20/"},
        {"HTTPS://192.168.1.20/./", "https://192.168.1.20/"},
        // The browser's IPv4 rules: hexadecimal, octal, fewer than four parts.
        {"https://0xC0.0xA8.1.20/", "https://192.168.1.20/"},
        {"https://3232235796/", "https://192.168.1.20/"},
        {"https://10.1/", "https://10.0.0.1/"},
        {"https://0300.0250.01.024/", "https://192.168.1.20/"},
        {"https://172.31.255.255/", "https://172.31.255.255/"},
        {"https://010.0.0.1/", priv},  // 8.0.0.1
        {"https://192.168.1.20:0/", form},
        {"http://192.168.1.20/", form},
        {"https://192.168.1.20/ISAPI", form},
        {"https://admin@192.168.1.20/", form},
        {"https://admin:x@192.168.1.20/", form},
        {"https://192.168.1.20/?", form},
        {"https://192.168.1.20/#top", form},
        {"mailto:someone", form},
        {"https://8.8.8.8/", priv},
        {"https://172.32.0.1/", priv},
        {"https://terminal.local/", priv},
        {"https://[fe80::1]/", priv},
        {"https://[::ffff:192.168.1.20]/", priv},
        {"192.168.1.20", enter},
        {"not a url", enter},
        {"https://192.168.1.256/", enter},
        {"https://192.168.1.20:65536/", enter},
        {"https://[fd00::5/", enter},
        {"https:///", enter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = validate_terminal_address(c.text);
        if (c.expected.starts_with("https://")) {
            ASSERT_TRUE(address.has_value()) << address.error();
            EXPECT_EQ(address->base_url, c.expected);
        } else {
            // The streamed base_url is only evaluated when the assertion fails, which is when a
            // value exists. It shows which URL was wrongly accepted.
            ASSERT_FALSE(address.has_value()) << address->base_url;
            EXPECT_EQ(address.error(), c.expected);
        }
    }
}

}  // namespace
}  // namespace bv::readers
