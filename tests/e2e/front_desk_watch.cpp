#include "front_desk_watch.hpp"

#include "util/base64.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace bv::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kShortestLookedFor = 6;

// How a secret may be written: as it is, or one of the encodings.
enum class Encoding { none, base64, url_base64, hex };

const char* said(Encoding encoding) {
    switch (encoding) {
        case Encoding::none:
            return "";
        case Encoding::base64:
            return " as base64";
        case Encoding::url_base64:
            return " as URL-safe base64";
        case Encoding::hex:
            return " as hex";
    }
    return "";
}

// The characters of each alphabet, for telling where an encoded secret's edge characters end.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string hex(std::string_view bytes, bool upper) {
    std::string out = hex_lower(as_bytes(bytes));
    if (upper)
        std::transform(out.begin(), out.end(), out.begin(),
                       [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return out;
}

// One way a secret shows in text. Of base64, `lead` and `trail` say whether the character just
// before or after the form holds bits of the secret too (with bits of its neighbours).
struct Form {
    std::string text;
    std::size_t secret;  // its index in the secrets
    Encoding encoding;
    bool lead = false;
    bool trail = false;
};

void add(std::vector<Form>& forms, Form form) {
    const bool known = std::any_of(forms.begin(), forms.end(), [&form](const Form& f) {
        return f.text == form.text && f.secret == form.secret;
    });
    if (!known && !form.text.empty())
        forms.push_back(std::move(form));
}

// Every form of each secret: as written whenever it is not empty, encoded when it is long enough
// to be looked for.
std::vector<Form> forms_of(std::span<const Secret> secrets) {
    std::vector<Form> forms;
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        const std::string& value = secrets[i].value;
        add(forms, {value, i, Encoding::none});
        if (value.size() < kShortestLookedFor)
            continue;
        add(forms, {hex(value, false), i, Encoding::hex});
        add(forms, {hex(value, true), i, Encoding::hex});
        // Behind `shift` bytes of a longer text, the secret's bits start `8 * shift` bits into a
        // group of 24; only the characters whose six bits all lie within it are its own.
        for (std::size_t shift = 0; shift < 3; ++shift) {
            const std::size_t first_bit = 8 * shift;
            const std::size_t end_bit = first_bit + 8 * value.size();
            const std::size_t from = (first_bit + 5) / 6;
            const std::size_t to = end_bit / 6;
            const std::string padded = std::string(shift, '\0') + value;
            const bool lead = first_bit % 6 != 0;
            const bool trail = end_bit % 6 != 0;
            // Only characters made of the secret's bits alone are taken, so padding never is.
            add(forms, {base64_encode(as_bytes(padded)).substr(from, to - from), i,
                        Encoding::base64, lead, trail});
            add(forms, {base64url_encode(as_bytes(padded)).substr(from, to - from), i,
                        Encoding::url_base64, lead, trail});
        }
    }
    return forms;
}

bool in_alphabet(char c, Encoding encoding) {
    const std::string_view alphabet = encoding == Encoding::url_base64 ? kUrlBase64 : kBase64;
    return alphabet.find(c) != std::string_view::npos;
}

// The forms of the secrets long enough to be looked for, found in one pass over a text: a
// position is compared with the forms only when its first two bytes begin one.
class Finder {
  public:
    explicit Finder(std::span<const Secret> secrets) {
        for (Form& form : forms_of(secrets)) {
            if (secrets[form.secret].value.size() >= kShortestLookedFor)
                forms_.push_back(std::move(form));
        }
        for (const Form& form : forms_)
            starts_.set(pair(form.text, 0));
    }

    // Whether each form occurs in `text`, by the forms' order.
    std::vector<bool> find(std::string_view text) const {
        std::vector<bool> found(forms_.size(), false);
        for (std::size_t at = 0; at + 1 < text.size(); ++at) {
            if (!starts_.test(pair(text, at)))
                continue;
            for (std::size_t i = 0; i < forms_.size(); ++i) {
                if (!found[i] && text.substr(at, forms_[i].text.size()) == forms_[i].text)
                    found[i] = true;
            }
        }
        return found;
    }

    const std::vector<Form>& forms() const { return forms_; }

  private:
    static std::size_t pair(std::string_view text, std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(text[at])) << 8 |
               static_cast<unsigned char>(text[at + 1]);
    }

    std::vector<Form> forms_;
    std::bitset<1 << 16> starts_;
};

// Read whole in one piece: a file that grows meanwhile is read as far as it went when opened.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::expected<json, std::string> read_json(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected(file.string() + " cannot be read");
    json value = json::parse(in, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(file.string() + " is not JSON");
    return value;
}

// "<place> holds [<name>]" for every secret in `text`, once for each way it is written.
void look(std::string_view text, const std::string& place, std::span<const Secret> secrets,
          const Finder& finder, std::vector<std::string>& found) {
    const std::vector<bool> occurs = finder.find(text);
    std::vector<std::pair<std::size_t, Encoding>> said_already;
    for (std::size_t i = 0; i < occurs.size(); ++i) {
        const Form& form = finder.forms()[i];
        const std::pair key{form.secret, form.encoding};
        if (!occurs[i] ||
            std::find(said_already.begin(), said_already.end(), key) != said_already.end())
            continue;
        said_already.push_back(key);
        found.push_back(place + " holds [" + secrets[form.secret].name + "]" + said(form.encoding));
    }
}

bool listed(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A database passed over while the program runs goes with the journal files SQLite keeps beside it.
bool skipped_while_running(const Watched& watched, const fs::path& path) {
    for (const fs::path& skipped : watched.skipped_while_running) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            if (path == fs::path(skipped.string() + suffix))
                return true;
        }
    }
    return false;
}

// An output is looked through by its name, not again as a file; a folder of the list below the one
// walked is walked as its own.
bool skipped(const Watched& watched, const fs::path& path, Program program) {
    return listed(watched.skipped, path) || listed(watched.folders, path) ||
           (program == Program::running && skipped_while_running(watched, path)) ||
           std::any_of(watched.outputs.begin(), watched.outputs.end(),
                       [&path](const Watched::Output& o) { return o.path == path; });
}

// A file below the first folder by its path there; any other in full.
std::string place_of(const Watched& watched, const fs::path& path) {
    const fs::path relative = path.lexically_relative(watched.folders.front());
    if (!relative.empty() && *relative.begin() != "..")
        return relative.string();
    return path.string();
}

struct Walk {
    const Watched& watched;
    std::span<const Secret> secrets;
    const Finder& finder;
    Program program;
    std::vector<std::string>& found;
};

// The program and the processes it started keep writing while the road looks: a folder or file
// that goes meanwhile is passed over, and seen again (or not) at the next look. What lies on
// another file system than `device`, the folder's, is mounted there and not walked.
void look_below(const Walk& walk, const fs::path& folder, dev_t device) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        struct stat status {};
        if (skipped(walk.watched, path, walk.program) || ::lstat(path.c_str(), &status) != 0 ||
            status.st_dev != device)
            continue;
        const std::string relative = place_of(walk.watched, path);
        const std::string shown = blank(relative, walk.secrets);
        look(relative, "the name of " + shown, walk.secrets, walk.finder, walk.found);
        if (S_ISDIR(status.st_mode))
            look_below(walk, path, device);
        else if (S_ISREG(status.st_mode))
            look(read_text(path), shown, walk.secrets, walk.finder, walk.found);
    }
}

}  // namespace

std::string blank(std::string text, std::span<const Secret> secrets) {
    std::vector<Form> longest_first = forms_of(secrets);
    std::stable_sort(longest_first.begin(), longest_first.end(),
                     [](const Form& a, const Form& b) { return a.text.size() > b.text.size(); });
    for (const Form& form : longest_first) {
        const std::string shown = "[" + secrets[form.secret].name + said(form.encoding) + "]";
        for (std::size_t at = text.find(form.text); at != std::string::npos;
             at = text.find(form.text, at)) {
            std::size_t from = at;
            std::size_t to = at + form.text.size();
            if (form.lead && from > 0 && in_alphabet(text[from - 1], form.encoding))
                --from;
            if (form.trail && to < text.size() && in_alphabet(text[to], form.encoding))
                ++to;
            text.replace(from, to - from, shown);
            at = from + shown.size();
        }
    }
    return text;
}

std::expected<Watched, std::string> read_watched(const fs::path& file) {
    auto value = read_json(file);
    if (!value)
        return std::unexpected(std::move(value.error()));
    const auto bad = [&file] { return std::unexpected(file.string() + " is not a watch list"); };
    Watched watched;
    try {
        for (const json& output : value->at("outputs"))
            watched.outputs.push_back(
                {output.at("name").get<std::string>(), output.at("path").get<std::string>()});
        for (const json& path : value->at("folders"))
            watched.folders.emplace_back(path.get<std::string>());
        for (const json& path : value->at("skipped"))
            watched.skipped.emplace_back(path.get<std::string>());
        for (const json& path : value->at("skippedWhileRunning"))
            watched.skipped_while_running.emplace_back(path.get<std::string>());
    } catch (const json::exception&) {
        return bad();
    }
    if (watched.folders.empty() || listed(watched.folders, fs::path()))
        return bad();
    return watched;
}

std::vector<std::string> find_secrets(const Watched& watched, std::span<const Secret> secrets,
                                      Program program) {
    const Finder finder(secrets);
    std::vector<std::string> found;
    for (const Watched::Output& output : watched.outputs)
        look(read_text(output.path), output.name, secrets, finder, found);
    const Walk walk{watched, secrets, finder, program, found};
    for (const fs::path& folder : watched.folders) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0)
            look_below(walk, folder, status.st_dev);
    }
    return found;
}

std::string write_secrets(std::span<const Secret> secrets) {
    json list = json::array();
    for (const Secret& s : secrets)
        list.push_back({{"name", s.name}, {"value", s.value}});
    return list.dump(2) + "\n";
}

std::expected<std::vector<Secret>, std::string> read_secrets(const fs::path& file) {
    auto value = read_json(file);
    if (!value)
        return std::unexpected(std::move(value.error()));
    std::vector<Secret> secrets;
    try {
        for (const json& s : value->get_ref<const json::array_t&>())
            secrets.push_back({s.at("value").get<std::string>(), s.at("name").get<std::string>()});
    } catch (const json::exception&) {
        return std::unexpected(file.string() + " is not a list of secrets");
    }
    return secrets;
}

int look_once_more(const fs::path& folder, std::ostream& out, std::ostream& error) {
    auto watched = read_watched(folder / "watch.json");
    auto secrets = read_secrets(folder / "secrets.json");
    if (!watched || !secrets) {
        error << "front desk: " << (watched ? secrets.error() : watched.error()) << "\n";
        return 2;
    }
    const std::vector<std::string> found = find_secrets(*watched, *secrets, Program::ended);
    for (const std::string& place : found)
        out << "front desk: " << place << "\n";
    return found.empty() ? 0 : 1;
}

int blank_stream(const fs::path& folder, std::istream& in, std::ostream& out, std::ostream& error) {
    std::vector<Secret> secrets;
    std::error_code missing;
    if (fs::exists(folder / "secrets.json", missing)) {
        auto read = read_secrets(folder / "secrets.json");
        if (!read) {
            error << "front desk: " << read.error() << "\n";
            return 2;
        }
        secrets = std::move(*read);
    }
    std::ostringstream text;
    text << in.rdbuf();
    out << blank(std::move(text).str(), secrets) << std::flush;
    return in.bad() || !out ? 2 : 0;
}

}  // namespace bv::e2e
