/*
 * Builds the signed-in desktop fixture: the constructor's lambda prepares the protected folder and
 * gives the workspace its session before the desktop is made from them. The helpers then sign a
 * window in or register a reader key.
 */
#include "signed_in_desktop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/scanner.hpp"
#include "util/base64.hpp"

namespace bv::test {

SignedInDesktop::SignedInDesktop(DesktopSetup setup)
    : root("bv-desktop", setup.parent),
      folder(root.path() / "protected"),
      credentials(std::move(setup.credentials)),
      desktop([&] {
          // The lambda runs while desktop is being built, so it depends on root, folder, workspace
          // and credentials being declared before desktop and therefore already constructed.
          EXPECT_TRUE(core::prepare_protected_folder(folder));
          workspace.serve_session(std::move(setup.session));
          return core::make_desktop(
              core::DesktopParts{workspace.client(), core::ProtectedFolder{folder, setup.io},
                                 std::move(setup.cancel_biometric), credentials});
      }()) {}

void SignedInDesktop::sign_in(FakeWindow& window) const {
    const std::string cookie = workspace.session_cookie_header();
    // The header text is "name=value"; only what follows the first '=' becomes the cookie's value.
    window.set_cookies(std::vector<core::Cookie>{
        {"__Host-vkm_session", cookie.substr(cookie.find('=') + 1), true, true}});
}

void SignedInDesktop::register_reader_key(const Uuid& organization, const Uuid& device) {
    auto key = core::load_reader_key(*credentials, organization, device, true);
    ASSERT_TRUE(key);
    auto der = base64_decode(*core::encode_reader_public_key(*key));
    ASSERT_TRUE(der);
    EXPECT_TRUE(workspace.register_reader_key(organization, device, *der));
}

}  // namespace bv::test
