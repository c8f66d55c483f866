// What the program wrote on the front-desk road, looked through for the secrets the road knows: its
// standard output and error and every file below the road's folders but the road's own records. A
// finding names the place and which secret it holds, never the value.
//
// A secret is looked for as written and in the encodings a program writes bytes in as text:
// base64, standard and URL-safe, and hexadecimal, lower and upper case. Base64 turns three bytes
// into four characters, so the characters a secret gives depend on where it lies in the longer
// text encoded with it: for each of the three alignments only the characters made of the secret's
// bits alone are looked for (a secret of six bytes or more gives at least seven). Hexadecimal turns
// each byte into two characters whatever its place; its two cases are the ones encoders write.
// Base64 wrapped at a line's end (as mail writes it) is not followed across the break.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace bv::e2e {

struct Secret {
    std::string value;
    std::string name;  // which value it is: "member 1's reference"
};

// `text` with every secret replaced by its name in brackets, "[member 1's reference]", or for an
// encoded one with the encoding too, "[member 1's reference as base64]", the longest first so that
// a secret holding another is named whole. Of base64, the characters at either edge that carry
// some of the secret's bits go with it.
std::string blank(std::string text, std::span<const Secret> secrets);

// What to look through, as the test writes it to <folder>/watch.json:
//   {"outputs": [{"name": "the program's standard error", "path": "/…/program.err"}, …],
//    "folders": ["/…", "/tmp", …], "skipped": ["/…/peers", …],
//    "skippedWhileRunning": ["/…/WebView2/cookies.sqlite"]}
// Every regular file below each folder is looked through, but for the outputs and the paths in
// `skipped` and whatever lies below them. A path in `skippedWhileRunning` (with the journal files
// SQLite keeps beside a database of that name) is passed over only while the program runs. A walk
// stays on its folder's file system, so what is mounted below a folder (the test's own folders
// bound back into a private temporary folder) is not walked, and a folder that lies below another
// is walked once, as its own.
struct Watched {
    struct Output {
        std::string name;
        std::filesystem::path path;
    };
    std::vector<Output> outputs;
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> skipped;
    std::vector<std::filesystem::path> skipped_while_running;
};

std::expected<Watched, std::string> read_watched(const std::filesystem::path& file);

enum class Program { running, ended };

// Each place that holds a secret, as "<place> holds [<name>]", followed by " as base64", " as
// URL-safe base64" or " as hex" for an encoded one: an output by its name, a file by its path
// below the first folder or else in full, "the name of" a file whose path holds one. Values shorter
// than six characters are not looked for: text holds them by chance. An output or file that is not
// there (yet) holds nothing.
std::vector<std::string> find_secrets(const Watched& watched, std::span<const Secret> secrets,
                                      Program program);

// The last look, once the program has ended, through what <folder>/watch.json names for the
// secrets of <folder>/secrets.json: each place that holds one goes to `out` as "front desk: <place>
// holds [<name>]". 0 when none does, 1 when one does, 2 when the look could not run (why goes to
// `error`).
int look_once_more(const std::filesystem::path& folder, std::ostream& out, std::ostream& error);

// `in` copied to `out` with every secret of <folder>/secrets.json (none while there is no such
// file) blanked. 0, or 2 when the secrets or the text cannot be read or written.
int blank_stream(const std::filesystem::path& folder, std::istream& in, std::ostream& out,
                 std::ostream& error);

// The secrets as the peers keep them for the test, [{"name": …, "value": …}, …], and back.
std::string write_secrets(std::span<const Secret> secrets);
std::expected<std::vector<Secret>, std::string> read_secrets(const std::filesystem::path& file);

}  // namespace bv::e2e
