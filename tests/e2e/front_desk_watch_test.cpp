// The front-desk road's look through what the program wrote, and the blanking of what the road
// prints: a secret is found and named as written, in base64 (either alphabet, wherever it lies in
// the text encoded with it) and in hex (either case), and shown by its name alone.
#include "front_desk_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using bv::e2e::Program;
using bv::e2e::Secret;
using bv::e2e::Watched;

const std::vector<Secret> kSecrets = {
    {"s3cr3t?Pass>word~", "the terminal's password"},
    {"hik-5d6e7f809a1b4c2d8e3f4a5b6c7d8e9f-9f86d081884c7d659a2f", "member 1's reference"},
};

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct Written {
    const char* how;
    std::string text;     // what the program wrote
    std::string found;    // what the look says of its standard error, "" for nothing
    std::string blanked;  // what the road prints of it
};

// The encoded texts were made apart from the code under test: base64 of the password behind none,
// one and two other bytes ("a", "ab") and followed by "!?", and hex of it between 01 and 02.
const std::vector<Written> kWritten = {
    {"as written", "password s3cr3t?Pass>word~ sent",
     "the program's standard error holds [the terminal's password]",
     "password [the terminal's password] sent"},
    {"base64, aligned", "token=czNjcjN0P1Bhc3M+d29yZH4hPw==",
     "the program's standard error holds [the terminal's password] as base64",
     "token=[the terminal's password as base64]hPw=="},
    {"base64, one byte in", "token=YXMzY3IzdD9QYXNzPndvcmR+IT8=",
     "the program's standard error holds [the terminal's password] as base64",
     "token=Y[the terminal's password as base64]IT8="},
    {"base64, two bytes in", "token=YWJzM2NyM3Q/UGFzcz53b3JkfiE/",
     "the program's standard error holds [the terminal's password] as base64",
     "token=YW[the terminal's password as base64]E/"},
    {"URL-safe base64, aligned", "token=czNjcjN0P1Bhc3M-d29yZH4hPw==",
     "the program's standard error holds [the terminal's password] as URL-safe base64",
     "token=[the terminal's password as URL-safe base64]hPw=="},
    {"URL-safe base64, one byte in", "token=YXMzY3IzdD9QYXNzPndvcmR-IT8=",
     "the program's standard error holds [the terminal's password] as URL-safe base64",
     "token=Y[the terminal's password as URL-safe base64]IT8="},
    {"URL-safe base64, two bytes in", "token=YWJzM2NyM3Q_UGFzcz53b3JkfiE_",
     "the program's standard error holds [the terminal's password] as URL-safe base64",
     "token=YW[the terminal's password as URL-safe base64]E_"},
    {"hex, lower case", "digest 017333637233743f506173733e776f72647e02",
     "the program's standard error holds [the terminal's password] as hex",
     "digest 01[the terminal's password as hex]02"},
    {"hex, upper case", "digest 017333637233743F506173733E776F72647E02",
     "the program's standard error holds [the terminal's password] as hex",
     "digest 01[the terminal's password as hex]02"},
    // The password with its last character changed, one byte in: nothing of it is the secret's.
    {"another value in base64", "token=YXMzY3IzdD9QYXNzPndvcmQh", "",
     "token=YXMzY3IzdD9QYXNzPndvcmQh"},
};

TEST(FrontDeskWatch, FindsAndBlanksASecretAsWrittenAndEncoded) {
    for (const Written& w : kWritten) {
        SCOPED_TRACE(w.how);
        bv::test::TempFolder folder("bv-watch");
        const Watched watched{{{"the program's standard error", folder.path() / "program.err"}},
                              {folder.path()},
                              {},
                              {}};
        write(folder.path() / "program.err", w.text + "\n");
        const std::vector<std::string> found =
            bv::e2e::find_secrets(watched, kSecrets, Program::ended);
        EXPECT_EQ(found,
                  w.found.empty() ? std::vector<std::string>{} : std::vector<std::string>{w.found});
        const std::string blanked = bv::e2e::blank(w.text, kSecrets);
        EXPECT_EQ(blanked, w.blanked);
        // What the road prints holds the secret in no form the look knows.
        write(folder.path() / "program.err", blanked);
        EXPECT_EQ(bv::e2e::find_secrets(watched, kSecrets, Program::ended),
                  std::vector<std::string>{});
    }
}

// The places the program may leave a secret: the road's folder, the web view's folder within it,
// and a temporary folder of the machine's by a fixed name; the road's own records are passed over,
// and the cookie database only while the program runs.
TEST(FrontDeskWatch, LooksThroughEveryFolderAndTheCookieDatabaseOnceTheProgramEnded) {
    const std::string& reference = kSecrets[1].value;
    bv::test::TempFolder shared("bv-watch-shared");
    // The road's folder lies in the shared one, as in the private temporary folder.
    const fs::path road = shared.path() / "road";
    const fs::path web_view = road / "data" / "app" / "WebView2";
    write(road / "peers" / "secrets.json", reference);
    write(web_view / "cookies.sqlite", "session " + reference);
    write(web_view / "cookies.sqlite-journal", "session " + reference);
    write(web_view / "WebsiteData" / "LocalStorage" / "origin.sqlite3", "ref " + reference);
    write(shared.path() / "bv-check-ins", "ref " + reference);
    Watched watched{{}, {road, shared.path()}, {road / "peers"}, {web_view / "cookies.sqlite"}};

    const std::string holds = " holds [member 1's reference]";
    const std::string web_store = "data/app/WebView2/WebsiteData/LocalStorage/origin.sqlite3";
    const std::string fixed_name = (shared.path() / "bv-check-ins").string();
    std::vector<std::string> running = bv::e2e::find_secrets(watched, kSecrets, Program::running);
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{fixed_name + holds, web_store + holds}));

    std::vector<std::string> ended = bv::e2e::find_secrets(watched, kSecrets, Program::ended);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended,
              (std::vector<std::string>{fixed_name + holds, web_store + holds,
                                        "data/app/WebView2/cookies.sqlite" + holds,
                                        "data/app/WebView2/cookies.sqlite-journal" + holds}));
}

TEST(FrontDeskWatch, TheLastLookAndTheBlankingReadTheRoadsFiles) {
    bv::test::TempFolder folder("bv-watch");
    const fs::path peers = folder.path() / "peers";
    write(peers / "watch.json",
          R"({"outputs": [{"name": "the program's standard error", "path": ")" +
              (folder.path() / "program.err").string() + R"("}], "folders": [")" +
              folder.path().string() + R"("], "skipped": [")" + peers.string() +
              R"("], "skippedWhileRunning": []})");
    write(folder.path() / "program.err", "digest 017333637233743f506173733e776f72647e02\n");

    // Before the peers saw a secret, the text is printed as it is.
    std::istringstream in("token=czNjcjN0P1Bhc3M+d29yZH4hPw==\n");
    std::ostringstream out, error;
    EXPECT_EQ(bv::e2e::blank_stream(peers, in, out, error), 0);
    EXPECT_EQ(out.str(), "token=czNjcjN0P1Bhc3M+d29yZH4hPw==\n");
    std::ostringstream cannot_look;
    EXPECT_EQ(bv::e2e::look_once_more(peers, out, cannot_look), 2);
    EXPECT_NE(cannot_look.str().find("secrets.json"), std::string::npos);

    write(peers / "secrets.json", bv::e2e::write_secrets(kSecrets));
    in = std::istringstream("token=czNjcjN0P1Bhc3M+d29yZH4hPw==\n");
    out.str("");
    EXPECT_EQ(bv::e2e::blank_stream(peers, in, out, error), 0);
    EXPECT_EQ(out.str(), "token=[the terminal's password as base64]hPw==\n");
    out.str("");
    EXPECT_EQ(bv::e2e::look_once_more(peers, out, error), 1);
    EXPECT_EQ(out.str(),
              "front desk: the program's standard error holds [the terminal's password] as hex\n");
    EXPECT_EQ(error.str(), "");
}

}  // namespace
