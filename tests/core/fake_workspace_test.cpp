// The fake workspace's upload verifier is what later attendance tests rely on to say "this
// upload was signed right"; these cases show it refuses what it must.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_clock.hpp"
#include "peers/fake_workspace.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace bv::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Failures are checked with EXPECT rather than ASSERT because an ASSERT cannot be used in a
// function that returns a value; when generation fails, the returned key is null.
Key new_ed25519() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    return Key(key, &EVP_PKEY_free);
}

std::string spki_base64(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the DER buffer itself, which OPENSSL_free releases
    // below. The base64 text is what pairing sends as publicKey.
    int size = i2d_PUBKEY(key, &der);
    std::string out =
        base64_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return out;
}

std::string sign_token(EVP_PKEY* key, const nlohmann::json& claims) {
    // The signing input is the base64url header naming EdDSA, a dot, and the base64url of the
    // compact claims dump. The signature is appended after a second dot, giving a three-part
    // compact token.
    const std::string signing_input = base64url_encode(as_bytes(R"({"alg":"EdDSA","typ":"JWT"})")) +
                                      "." + base64url_encode(as_bytes(claims.dump()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is always 64 bytes.
    std::uint8_t signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 signs in one shot with no separate digest, so the digest type is null and
    // EVP_DigestSign receives the whole input at once.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature, &size,
                             reinterpret_cast<const unsigned char*>(signing_input.data()),
                             signing_input.size()),
              1);
    return signing_input + "." + base64url_encode(std::span<const std::uint8_t>(signature, size));
}

TEST(FakeWorkspaceUploads, VerifierAcceptsOnlyTheRightlySignedUpload) {
    FakeWorkspace fake;
    FakeClock clock(1'765'000'000'000);
    fake.set_clock(clock);
    const Uuid org = *parse_uuid("0f1e2d3c-4b5a-4697-8877-665544332211");
    const Uuid device = *parse_uuid("a1b2c3d4-e5f6-4a5b-9c8d-7e6f5a4b3c2d");
    const std::string events = core::scanner_events_path(org, device);
    auto client = fake.client();

    // The key reaches the fake the way pairing sends it.
    Key key = new_ed25519();
    // The fake must serve pairing for this org, device and code before the POST, so it records the
    // public key that later uploads are checked against.
    fake.serve_pairing(org, device, "PAIR-1234");
    core::WorkspaceRequest pair;
    pair.client = client;
    pair.method = "POST";
    pair.path = core::scanner_pair_path(org, device);
    pair.body = nlohmann::json{{"pairingCode", "PAIR-1234"}, {"publicKey", spki_base64(key.get())}};
    ASSERT_TRUE(core::send_workspace_request(std::move(pair)));

    fake.serve_uploads(org, device, [](const RecordedRequest&, const UploadClaims& claims) {
        return FakeReply::json(200, {{"jti", claims.jti}});
    });

    const nlohmann::json event = {{"eventId", "e0000000-0000-4000-8000-000000000001"},
                                  {"action", "check_in"},
                                  {"memberReference", "M-1"}};
    const std::string body_text = event.dump();
    const std::int64_t now = clock.unix_seconds();
    // The good claims bind the token to this body through bodySha256, to this reader's events path
    // and method, and to the org and device. They also give it a 45-second lifetime starting now.
    const nlohmann::json good = {
        {"aud", "brelvanta-vkm-attendance"},
        {"bodySha256", hex_lower(sha256(as_bytes(body_text)))},
        {"exp", now + 45},
        {"iat", now},
        {"iss", "brelvanta-scanner"},
        {"jti", "3d2c1b0a-9f8e-4d7c-ab6a-5f4e3d2c1b0a"},
        {"method", "POST"},
        {"org", org.to_string()},
        {"path", events},
        {"sub", device.to_string()},
    };
    Key stranger = new_ed25519();
    struct Case {
        const char* name;
        nlohmann::json claims;
        EVP_PKEY* signer;
        nlohmann::json body;
        bool accepted;
    };
    auto with = [&](const char* member, nlohmann::json value) {
        nlohmann::json claims = good;
        claims[member] = std::move(value);
        return claims;
    };
    auto issued = [&](std::int64_t iat, std::int64_t exp) {
        nlohmann::json claims = good;
        claims["iat"] = iat;
        claims["exp"] = exp;
        return claims;
    };
    nlohmann::json changed_event = event;
    changed_event["action"] = "check_out";
    // Each refused case changes one thing from good. The changes are: exp one second past iat +
    // 45, a window wholly in the past, a window starting a second ahead, another reader's path, a
    // different audience, a jti whose version digit is 1, and iat sent as a string instead of a
    // number.
    const Case cases[] = {
        {"valid", good, key.get(), event, true},
        {"body changed after signing", good, key.get(), changed_event, false},
        {"another key", good, stranger.get(), event, false},
        {"exp not iat + 45", with("exp", now + 46), key.get(), event, false},
        {"expired", issued(now - 46, now - 1), key.get(), event, false},
        {"issued in the future", issued(now + 1, now + 46), key.get(), event, false},
        {"path of another reader", with("path", "/api/vkm/v1/bridge/scanners/x/y/events"),
         key.get(), event, false},
        {"wrong audience", with("aud", "brelvanta"), key.get(), event, false},
        {"jti not version 4", with("jti", "3d2c1b0a-9f8e-1d7c-ab6a-5f4e3d2c1b0a"), key.get(), event,
         false},
        {"iat as text", with("iat", std::to_string(now)), key.get(), event, false},
    };
    for (const auto& c : cases) {
        // Clearing first leaves exactly the one request this case sends, which the size check
        // below relies on.
        fake.clear_requests();
        core::WorkspaceRequest upload;
        upload.client = client;
        upload.method = "POST";
        upload.path = events;
        upload.bearer = sign_token(c.signer, c.claims);
        upload.body = c.body;
        auto result = core::send_workspace_request(std::move(upload));
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        ASSERT_EQ(fake.requests().size(), 1u) << c.name;
        // The fake's own verifier, run at the same now, must agree with what the client saw; a
        // verifier that accepts too much shows up here even if the reply looked right.
        EXPECT_EQ(fake.verify_upload(fake.requests()[0], now).has_value(), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace bv::test
