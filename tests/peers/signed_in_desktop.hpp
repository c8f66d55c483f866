// A desktop signed in to the fake workspace, as most command and reader tests need it: a real
// protected folder in a fresh temporary folder (removed with it), the in-memory credential store,
// and the fake workspace answering a session. A window is signed in by giving it the workspace's
// session cookie.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/fake_window.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/temp_folder.hpp"
#include "util/uuid.hpp"

namespace bv::test {

struct DesktopSetup {
    // What the workspace answers for the session.
    nlohmann::json session = session_json();
    // The protected folder's file calls (a test makes one of them fail).
    core::StorageIo io{};
    // What cancels an open biometric session; none without a biometric driver.
    core::BiometricCancel cancel_biometric{};
    // The credential store (a test may give one that hooks its calls).
    std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
    // Where the temporary folder is made; the system's temporary folder when empty.
    std::filesystem::path parent{};
};

class SignedInDesktop {
  public:
    explicit SignedInDesktop(DesktopSetup setup = {});

    // Gives `window` the workspace's session cookie, as the web view holds it after a sign-in.
    void sign_in(FakeWindow& window) const;
    // Makes this installation's key for `device` of `organization` and registers its public part
    // with the workspace, as pairing leaves them.
    void register_reader_key(const Uuid& organization, const Uuid& device);

    TempFolder root;
    const std::filesystem::path folder;
    FakeWorkspace workspace;
    const std::shared_ptr<FakeCredentialStore> credentials;
    const std::shared_ptr<core::Desktop> desktop;
};

}  // namespace bv::test
