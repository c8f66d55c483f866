/*
 * Checks the command gate that decides whether a page may call a desktop command, given the
 * command name, the window label and the page URL. Each test walks access_list(), so every listed
 * command is tried from the start page, from the workspace and from a range of refused pages and
 * windows. Two small predicates restate which commands each page kind may call. The refusal
 * wording and the capability identifiers are pinned to exact strings.
 */
#include "context/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "identity.hpp"

namespace bv::context {
namespace {

const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost);
const std::string kStartPage = "brelvanta://localhost/index.html";

// The commands a page of each kind may call.
bool start_page_may_call(std::string_view command) {
    // The start page may call only these three; every other listed command must be refused from
    // it.
    return command == "desktop_open_workspace" || command == "desktop_open_external" ||
           command == "desktop_begin_navigation";
}
bool workspace_may_call(std::string_view command) {
    // The workspace may call every listed command except opening the workspace again.
    return command != "desktop_open_workspace";
}

TEST(Admission, EveryCommandFromTheStartPageAndTheWorkspace) {
    // Pinning the row count at 24 makes this test fail when a command is added or removed, so the
    // two predicates above get looked at again.
    ASSERT_EQ(access_list().size(), 24u);
    for (const CommandAccess& row : access_list()) {
        SCOPED_TRACE(std::string(row.command));
        EXPECT_EQ(admit_page_call(row.command, "main", kStartPage),
                  start_page_may_call(row.command));
        // The bare root of the asset host is admitted like index.html, so the path plays no part
        // in recognising the start page.
        EXPECT_EQ(admit_page_call(row.command, "main", "brelvanta://localhost/"),
                  start_page_may_call(row.command));
        // A path, a query and a fragment do not change the workspace origin.
        EXPECT_EQ(admit_page_call(row.command, "main", kWorkspace + "/members?tab=1#top"),
                  workspace_may_call(row.command));
        // An explicit :443 is the default HTTPS port and counts as the same origin, while :8443 in
        // the next test is refused.
        EXPECT_EQ(admit_page_call(row.command, "main", kWorkspace + ":443/"),
                  workspace_may_call(row.command));
    }
}

TEST(Admission, PagesAndWindowsThatAreRefusedEverything) {
    const std::string host(identity::kWorkspaceHost);
    struct Case {
        std::string window;
        std::string url;
    };
    const Case cases[] = {
        {"main", "http://" + host + "/"},        // another scheme
        {"main", "https://" + host + ":8443/"},  // another port
        {"main", "https://app." + host + "/"},   // a subdomain
        {"main", "https://" + host + ".evil.example/"},
        {"main", "https://user@" + host + "/"},  // user info
        {"main", "https://" + std::string(identity::kPublicSiteHost) + "/"},
        {"main", "https://" + std::string(identity::kDemoSiteHost) + "/"},
        {"main", "https://elsewhere.example/"},
        {"main", "http://localhost/index.html"},  // not the asset scheme
        {"main", "brelvanta://localhost:8080/index.html"},
        {"main", "brelvanta://user@localhost/index.html"},
        {"main", "brelvanta://other/index.html"},
        {"main", "about:blank"},
        {"main", ""},
        {"main", "/index.html"},
        {"Main", kWorkspace + "/"},  // labels match exactly
        {"other", kWorkspace + "/"},
        {"other", kStartPage},
        {"", kStartPage},
    };
    for (const Case& c : cases) {
        for (const CommandAccess& row : access_list()) {
            EXPECT_FALSE(admit_page_call(row.command, c.window, c.url))
                << row.command << " from " << c.window << " at " << c.url;
        }
    }
}

TEST(Admission, NamesMatchExactly) {
    // The last name is built with an explicit length of 15, so its trailing NUL stays in the
    // string and the name must not match desktop_status.
    const std::string names[] = {
        "DESKTOP_STATUS",
        "Desktop_status",
        "desktop_status ",
        " desktop_status",
        "desktop_status\n",
        "desktop-status",
        "desktop_statu",
        "status",
        "",
        "plugin:window|close",
        std::string("desktop_status\0", 15),
    };
    for (const std::string& name : names) {
        EXPECT_FALSE(admit_page_call(name, "main", kWorkspace + "/")) << name;
    }
    EXPECT_TRUE(admit_page_call("desktop_status", "main", kWorkspace + "/"));
    // Upper-casing is refused for the start page's commands too.
    EXPECT_FALSE(admit_page_call("DESKTOP_OPEN_WORKSPACE", "main", kStartPage));
}

TEST(Admission, RefusalWording) {
    // The refusal text echoes the command exactly as it was sent, mixed case included.
    EXPECT_EQ(admission_refusal("desktop_Status"), "Command desktop_Status not allowed by ACL");
}

TEST(Admission, Capabilities) {
    ASSERT_EQ(capability_identifiers().size(), 2u);
    EXPECT_EQ(capability_identifiers()[0], "vkm-workspace");
    EXPECT_EQ(capability_identifiers()[1], "vkm-bootstrap");
}

}  // namespace
}  // namespace bv::context
