/*
 * Tests the embedded start-page assets. prepare_injected_script must swap each origin placeholder
 * for the workspace origin, and the shipped injected scripts must contain that placeholder.
 * find_asset must serve exact paths with their MIME types, and images with the expected dimensions
 * and encoding. page_script_hash must match a base64 SHA-256 of startup.js, quoted as a 'sha256-…'
 * source. image_size reads sizes straight from PNG and WebP headers, so the checks do not need an
 * image library.
 */
#include "core/shell_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity.hpp"

namespace {

using bv::core::find_asset;
using bv::core::prepare_injected_script;

// Reinterprets the bytes as characters without copying. The view is valid only as long as the
// span's storage.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Replacement scans left to right without overlap. Two placeholders back to back are both
// replaced, and a placeholder missing its last underscore stays as text.
TEST(PrepareInjectedScript, ReplacesEveryPlaceholder) {
    struct Case {
        std::string_view script;
        std::string_view expected;
    };
    const std::string_view origin = "https://ws.example";
    const Case cases[] = {
        {"", ""},
        {"no placeholder here", "no placeholder here"},
        {"__ZQ_NATIVE_ORIGIN__", "https://ws.example"},
        {"a='__ZQ_NATIVE_ORIGIN__';b='__ZQ_NATIVE_ORIGIN__/x'",
         "a='https://ws.example';b='https://ws.example/x'"},
        {"__ZQ_NATIVE_ORIGIN____ZQ_NATIVE_ORIGIN__", "https://ws.examplehttps://ws.example"},
        // A partial placeholder is ordinary text.
        {"__ZQ_NATIVE_ORIGIN_ __ZQ_NATIVE_ORIGIN__", "__ZQ_NATIVE_ORIGIN_ https://ws.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepare_injected_script(c.script, origin), c.expected) << c.script;
    }
}

// After preparation the origin must appear inside single quotes, the form the scripts compare it
// in.
TEST(PrepareInjectedScript, InjectedScriptsCarryTheOriginAndNoPlaceholder) {
    const std::string origin = "https://" + std::string(bv::identity::kWorkspaceHost);
    for (auto script : {bv::core::navigation_guard_script(), bv::core::startup_timing_script()}) {
        ASSERT_NE(script.find(bv::core::kOriginPlaceholder), std::string_view::npos);
        const std::string prepared = prepare_injected_script(script, origin);
        EXPECT_EQ(prepared.find("__ZQ_NATIVE_ORIGIN__"), std::string::npos);
        EXPECT_NE(prepared.find("'" + origin + "'"), std::string::npos);
    }
    // The guard recognises the start page by the scheme the shell serves it under.
    EXPECT_NE(
        bv::core::navigation_guard_script().find("'" + std::string(bv::core::kAssetScheme) + ":'"),
        std::string_view::npos);
}

// Width and height of a PNG (IHDR) or a WebP (extended VP8X, or plain lossless VP8L) file.
std::array<std::uint32_t, 2> image_size(std::span<const std::uint8_t> b) {
    // Reads four bytes as a big-endian integer, the byte order PNG uses.
    auto u32be = [&](std::size_t i) {
        return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 |
               std::uint32_t{b[i + 2]} << 8 | b[i + 3];
    };
    // Reads three bytes as a little-endian integer, the byte order WebP uses.
    auto u24le = [&](std::size_t i) {
        return std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 | std::uint32_t{b[i + 2]} << 16;
    };
    // Bytes 1 to 3 of the PNG signature spell PNG. The IHDR width and height follow the 8-byte
    // signature, the chunk length and the type, at offsets 16 and 20.
    if (b.size() > 24 && as_text(b.subspan(1, 3)) == "PNG") {
        return {u32be(16), u32be(20)};
    }
    // VP8X stores canvas width minus one and height minus one as 24-bit fields at offsets 24 and
    // 27, hence the + 1.
    if (b.size() > 30 && as_text(b.subspan(12, 4)) == "VP8X") {
        return {u24le(24) + 1, u24le(27) + 1};
    }
    // VP8L packs width minus one and height minus one as two 14-bit fields starting at offset 21.
    // For example, a width of 620 is stored as 619, masked out and increased back to 620.
    if (b.size() > 25 && as_text(b.subspan(12, 4)) == "VP8L") {
        const std::uint32_t bits = u24le(21) | std::uint32_t{b[24]} << 24;
        return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    // Any other layout reports zero, which makes the dimension expectations fail.
    return {0, 0};
}

TEST(FindAsset, ServesTheStartPageFilesWithTheirTypes) {
    struct Case {
        std::string_view path;
        std::string_view mime;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::string_view riff_chunk = "";  // WebP: lossy with alpha ("VP8X") or lossless ("VP8L")
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/", "text/html"},
        {"/startup.css", "text/css"},
        {"/startup.js", "text/javascript"},
        {"/brelvanta-mark.png", "image/png", 510, 512},
        {"/brelvanta-lockup-dark-620.webp", "image/webp", 620, 100, "VP8X"},
        {"/brelvanta-lockup-light-620.webp", "image/webp", 620, 100, "VP8L"},
        {"/brelvanta-light.png", "image/png", 2629, 423},
        {"/brelvanta-dark.png", "image/png", 2629, 423},
    };
    for (const auto& c : cases) {
        const auto asset = find_asset(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->mime, c.mime) << c.path;
        ASSERT_FALSE(asset->bytes.empty()) << c.path;
        if (c.width != 0) {
            const auto size = image_size(asset->bytes);
            EXPECT_EQ(size[0], c.width) << c.path;
            EXPECT_EQ(size[1], c.height) << c.path;
        }
        if (c.mime == "image/png") {
            // Byte 25 is the IHDR colour type, after width, height and bit depth. Value 6 means
            // RGBA.
            EXPECT_EQ(asset->bytes[25], 6) << c.path << ": colour type is not RGBA";
        }
        if (!c.riff_chunk.empty()) {
            EXPECT_EQ(as_text(asset->bytes.subspan(12, 4)), c.riff_chunk) << c.path;
        }
    }
}

// The page must link to the public site's contact page and contain no '@' anywhere, so no mail
// address is embedded.
TEST(FindAsset, StartPageLinksTheConfiguredPublicSite) {
    const auto page = find_asset("/index.html");
    ASSERT_TRUE(page);
    const std::string link =
        "href=\"https://" + std::string(bv::identity::kPublicSiteHost) + "/contact/\"";
    EXPECT_NE(as_text(page->bytes).find(link), std::string_view::npos);
    EXPECT_EQ(as_text(page->bytes).find('@'), std::string_view::npos);
}

// Lookup is exact. Relative paths, other letter cases, trailing or doubled slashes, traversal,
// query strings and source-tree files that are not served all miss.
TEST(FindAsset, MissesAnythingElse) {
    for (std::string_view path :
         {"", "index.html", "/INDEX.HTML", "/index.html/", "/missing.png", "//index.html",
          "/../shell/index.html", "/navigation-guard.js", "/bridge.js", "/README-bridge.md",
          "/tools/make-brand-images.sh", "/index.html?x=1"}) {
        EXPECT_FALSE(find_asset(path)) << path;
    }
}

TEST(PageScriptHash, IsTheSha256OfTheEmbeddedStartupScript) {
    const auto script = find_asset("/startup.js");
    ASSERT_TRUE(script);
    // A SHA-256 digest is 32 bytes. Its base64 form is 44 characters plus the terminator
    // EVP_EncodeBlock writes, which fits the 64-byte buffer.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    ASSERT_EQ(EVP_Digest(script->bytes.data(), script->bytes.size(), digest.data(), &digest_size,
                         EVP_sha256(), nullptr),
              1);
    std::array<unsigned char, 64> encoded{};
    const int encoded_size = EVP_EncodeBlock(encoded.data(), digest.data(), digest_size);
    const std::string expected =
        "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), encoded_size) + "'";

    // The HTML page and its "/" alias carry the script hash, while a non-HTML asset and a missing
    // path carry none.
    EXPECT_EQ(bv::core::page_script_hash("/index.html"), expected);
    EXPECT_EQ(bv::core::page_script_hash("/"), expected);
    EXPECT_FALSE(bv::core::page_script_hash("/startup.css"));
    EXPECT_FALSE(bv::core::page_script_hash("/missing.html"));
}

}  // namespace
