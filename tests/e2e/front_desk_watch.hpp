// What the program wrote on the front-desk road, looked through for the secrets the road knows: its
// standard output and error and every file below the road's folder but the road's own records. A
// finding names the place and which secret it holds, never the value.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace bv::e2e {

struct Secret {
    std::string value;
    std::string name;  // which value it is: "member 1's reference"
};

// `text` with every secret replaced by its name in brackets ("[member 1's reference]"), the longest
// first so that a secret holding another is named whole.
std::string blank(std::string text, std::span<const Secret> secrets);

// What to look through, as the test writes it to <folder>/watch.json:
//   {"outputs": [{"name": "the program's standard error", "path": "/…/program.err"}, …],
//    "folder": "/…", "skipped": ["/…/peers", …], "skippedNames": ["WebView2"]}
// Every regular file below `folder` is looked through, but for the outputs, the paths in `skipped`
// and the folders named as in `skippedNames`, and whatever lies below them.
struct Watched {
    struct Output {
        std::string name;
        std::filesystem::path path;
    };
    std::vector<Output> outputs;
    std::filesystem::path folder;
    std::vector<std::filesystem::path> skipped;
    std::vector<std::string> skipped_names;
};

std::expected<Watched, std::string> read_watched(const std::filesystem::path& file);

// Each place that holds a secret, as "<place> holds [<name>]": an output by its name, a file by
// its path below the folder, "the name of" a file whose path holds one. Values shorter than six
// characters are not looked for: text holds them by chance. An output or file that is not there
// (yet) holds nothing.
std::vector<std::string> find_secrets(const Watched& watched, std::span<const Secret> secrets);

// The secrets as the peers keep them for the test, [{"name": …, "value": …}, …], and back.
std::string write_secrets(std::span<const Secret> secrets);
std::expected<std::vector<Secret>, std::string> read_secrets(const std::filesystem::path& file);

}  // namespace bv::e2e
