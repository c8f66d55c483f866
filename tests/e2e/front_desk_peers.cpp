// The peers of the front-desk road: the fake workspace on 127.0.0.1:443 and the fake terminal on a
// free loopback port, both checking every request as the unit peers do, and the workspace page
// that walks the page commands through the real program's bridge.
//
// Usage: bv_e2e_front_desk_peers <folder> [page file]
// Reads <folder>/sensor.json, the fingerprint sensor as the program lists it and the driver
// version its scenario gives detection, and hands it to the page with the rest of the road's
// configuration; and <folder>/watch.json, what the program writes (front_desk_watch.hpp), which
// is looked through for every secret the road knows at the end of each step: a secret found fails
// that step.
// Writes <folder>/workspace-ca.pem, then <folder>/ready.json ({"terminal_port": N}) once both
// servers listen, <folder>/secrets.json (each secret seen so far with its name) whenever one is
// added, and <folder>/results.json when the page reports that it is done (all steps, or stopped at
// the first failed one; with what the page's start-up script reported), followed by the line
// "front desk: page finished" on stdout.
// Runs until SIGTERM or SIGINT. Nothing secret is ever printed.
//
// bv_e2e_front_desk_peers --look <folder>: looks through what watch.json names for the secrets of
// secrets.json once more, as it lies once the program has ended, prints each place that holds one
// with the secret's name, and exits 1 if any does.
// bv_e2e_front_desk_peers --blank <folder>: copies standard input to standard output with every
// secret of secrets.json (none while there is no such file) shown by its name.
//
// The page also presents fingers: it hands the commands of its next reader operation to the
// fake workspace, which gives them to libfprint's virtual sensor (the socket the variable
// FP_VIRTUAL_DEVICE_STORAGE names, the program's too) once that operation has opened it.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/workspace_endpoints.hpp"
#include "front_desk_sensor.hpp"
#include "front_desk_terminal.hpp"
#include "front_desk_watch.hpp"
#include "identity.hpp"
#include "peers/fake_terminal.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "readers/terminal.hpp"
#include "readers/terminal_sync.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace {

using bv::Uuid;
using bv::e2e::kPersonId;
using bv::e2e::kSecondPersonId;
using bv::e2e::kTerminalSerial;
using bv::e2e::Secret;
using bv::e2e::TerminalLog;
using bv::test::FakeReply;
using bv::test::FakeTerminal;
using bv::test::FakeWorkspace;
using bv::test::RecordedRequest;
using bv::test::TerminalReply;
using bv::test::TerminalRequest;
using bv::test::UploadClaims;
using nlohmann::json;
using nlohmann::ordered_json;

Uuid id(const char* text) {
    return *bv::parse_uuid(text);
}

const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kOwner = id("22222222-2222-4222-8222-222222222222");
const Uuid kStaff = id("33333333-3333-4333-8333-333333333333");
const Uuid kBranch = id("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
const Uuid kReader = id("3f1c2a4e-8b7d-4c6e-9a1b-2d3e4f5a6b7c");
const Uuid kTerminal = id("5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f");
const Uuid kSecugen = id("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d");
constexpr const char* kDatabase = "5b0e6a8c-1f2d-4e3a-9b7c-6d5e4f3a2b1c";
constexpr const char* kOwnerSession = "11111111-1111-4111-8111-111111111111";
constexpr const char* kStaffSession = "55555555-5555-4555-8555-555555555555";
// The unit id the program's port gives the first virtual_device_storage sensor: the first 24 bits
// of SHA-256("virtual_device_storage"), then 01.
constexpr std::uint32_t kUnit = 0x6BAF9E01;
// The readers' names as the workspace's scanner records give them.
constexpr const char* kReaderLabel = "Front desk";
constexpr const char* kTerminalLabel = "Front door";

// The terminal as the page pairs it: reached only through the program's loopback rewrite.
constexpr const char* kTerminalAddress = "https://192.168.1.20:8443";
constexpr const char* kTerminalNames = "IP:192.168.1.20";
constexpr const char* kTerminalUser = "front-desk-operator";
// The public page the road hands to the system opener.
constexpr const char* kExternalUrl = "https://help.example.org/front-desk";
constexpr const char* kDeviceXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceInfo xmlns=\"urn:test:device-info\" version=\"2.0\">\n"
    "  <serialNumber>ACT100-E2E0001</serialNumber>\n"
    "  <model>AC-T100</model>\n"
    "</DeviceInfo>\n";
constexpr const char* kCapabilities = R"({"AcsEvent":{"AcsEventCond":{"maxResults":30}}})";

// The answer the fake gives on purpose to an upload the page asked to fail.
constexpr const char* kPlannedOutage = "e2e_unavailable";
// The workspace's reason for the upload the page asked it to deny.
constexpr const char* kDenialReason = "membership_denied";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes");
    return hex(raw.data(), raw.size());
}

// Hashed with OpenSSL directly, so the check shares no code with the program's own.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("digest failed");
    return hex(digest, size);
}

json session_json(const Uuid& actor, const char* session_id, const char* role,
                  std::vector<std::string> permissions) {
    return bv::test::session_json({.session_id = session_id,
                                   .actor = actor.to_string(),
                                   .role = role,
                                   .permissions = std::move(permissions),
                                   .branches = {kBranch.to_string()},
                                   .organization = kOrg.to_string(),
                                   .expires_at = "2099-01-01T00:00:00Z"});
}

json owner_session() {
    return session_json(kOwner, kOwnerSession, "owner", {"attendance:write", "organization:write"});
}

json staff_session() {
    return session_json(kStaff, kStaffSession, "staff", {"attendance:write"});
}

std::string cookie_value(const std::string& header) {
    return header.substr(header.find('=') + 1);
}

std::string set_cookie(const std::string& value) {
    return std::string(bv::core::kSessionCookieName) + "=" + value + "; Secure; HttpOnly; Path=/";
}

FakeReply no_store(FakeReply reply) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

bool write_atomically(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.write(text.data(), static_cast<std::streamsize>(text.size())))
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the road has seen: the page's steps, what the fakes refused and every secret, each with a
// name that says which value it is. The secrets are kept in a file too, for the test to blank what
// it prints.
class Record {
  public:
    explicit Record(std::filesystem::path secrets_file) : secrets_file_(std::move(secrets_file)) {}

    // The first name given to a value stays.
    void secret(const std::string& value, std::string name) {
        if (value.empty())
            return;
        std::lock_guard lock(mutex_);
        const auto known = std::find_if(secrets_.begin(), secrets_.end(),
                                        [&value](const Secret& s) { return s.value == value; });
        if (known != secrets_.end())
            return;
        secrets_.push_back({value, std::move(name)});
        if (!write_atomically(secrets_file_, bv::e2e::write_secrets(secrets_)))
            failures_.push_back("the secrets could not be written for the test");
    }
    std::vector<Secret> secrets() {
        std::lock_guard lock(mutex_);
        return secrets_;
    }
    void failure(std::string what) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(what));
    }
    // Gives the step as it may be shown: its name and detail blanked.
    json step(std::string name, bool ok, std::string detail) {
        std::lock_guard lock(mutex_);
        steps_.push_back({{"name", name}, {"ok", ok}, {"detail", detail}});
        return {{"name", bv::e2e::blank(std::move(name), secrets_)},
                {"ok", ok},
                {"detail", bv::e2e::blank(std::move(detail), secrets_)}};
    }
    void startup(json report) {
        std::lock_guard lock(mutex_);
        startup_ = std::move(report);
    }
    // A jti seen before is a refusal of its own.
    bool first_use(const std::string& jti) {
        std::lock_guard lock(mutex_);
        return jtis_.insert(jti).second;
    }

    // The results with every secret in the page's details and the refusals replaced by its name
    // in brackets ("[member 1's reference]"), so a difference says which values differ and never
    // shows one. The secrets go with their names, for the test's look through the program's files.
    json results(bool completed) {
        std::lock_guard lock(mutex_);
        const auto blank = [this](std::string text) {
            return bv::e2e::blank(std::move(text), secrets_);
        };
        json steps = json::array();
        bool all_ok = completed && !steps_.empty();
        for (json step : steps_) {
            all_ok = all_ok && step["ok"].get<bool>();
            step["detail"] = blank(step["detail"].get<std::string>());
            step["name"] = blank(step["name"].get<std::string>());
            steps.push_back(std::move(step));
        }
        json failures = json::array();
        for (const std::string& f : failures_)
            failures.push_back(blank(f));
        json secrets = json::array();
        for (const Secret& s : secrets_)
            secrets.push_back({{"name", s.name}, {"value", s.value}});
        return {{"passed", all_ok && failures_.empty()},
                {"steps", std::move(steps)},
                {"failures", std::move(failures)},
                {"secrets", std::move(secrets)},
                {"startup", startup_},
                {"externalUrl", kExternalUrl}};
    }

  private:
    std::filesystem::path secrets_file_;
    std::mutex mutex_;
    std::vector<json> steps_;
    std::vector<std::string> failures_;
    std::vector<Secret> secrets_;
    std::set<std::string> jtis_;
    json startup_;
};

// The workspace's record of each scanner the road pairs: "pairing" until its pair POST, and the
// moment it was paired (Unix milliseconds, on the clock the program reads too).
class Scanners {
  public:
    struct Scanner {
        std::string label;
        std::string state = "pairing";
    };
    void add(const Uuid& device, std::string label) {
        std::lock_guard lock(mutex_);
        scanners_[device.to_string()] = Scanner{std::move(label)};
    }
    void paired(const Uuid& device) {
        std::lock_guard lock(mutex_);
        scanners_[device.to_string()].state = "paired";
        paired_at_[device.to_string()] = bv::system_clock().unix_millis();
    }
    json paired_at() {
        std::lock_guard lock(mutex_);
        return paired_at_;
    }
    json record(const Uuid& device) {
        std::lock_guard lock(mutex_);
        const Scanner& s = scanners_.at(device.to_string());
        return {{"id", device.to_string()}, {"branchId", kBranch.to_string()}, {"state", s.state},
                {"mode", "hardware"},       {"kind", "fingerprint"},           {"label", s.label}};
    }

  private:
    std::mutex mutex_;
    std::map<std::string, Scanner> scanners_;
    std::map<std::string, std::int64_t> paired_at_;
};

class FrontDesk {
  public:
    FrontDesk(std::filesystem::path folder, std::filesystem::path page)
        : folder_(std::move(folder)),
          page_(std::move(page)),
          record_(folder_ / "secrets.json"),
          terminal_password_(random_hex(16)),
          staff_cookie_(random_hex(24)),
          sensor_description_(json::parse(read_file(folder_ / "sensor.json"))),
          watched_(watch_list(folder_ / "watch.json")),
          terminal_(kTerminalNames),
          workspace_(std::string(bv::identity::kWorkspaceHost), 443) {
        owner_cookie_ = cookie_value(workspace_.session_cookie_header());
        record_.secret(terminal_password_, "the terminal's password");
        record_.secret(owner_cookie_, "the owner's session cookie");
        record_.secret(staff_cookie_, "the staff member's session cookie");
        for (const std::string person : {kPersonId, kSecondPersonId}) {
            auto reference = bv::readers::terminal_person_reference(kTerminal, person);
            if (!reference)
                throw std::runtime_error("no terminal reference");
            record_.secret(*reference, "terminal person " + person + "'s reference");
            if (person == kPersonId)
                terminal_reference_ = *reference;
        }
        serve_terminal();
        serve_workspace();
        serve_page_routes();
    }

    std::uint16_t terminal_port() const { return terminal_.port(); }
    const std::string& workspace_ca() const { return workspace_.ca_pem(); }

  private:
    static bv::e2e::Watched watch_list(const std::filesystem::path& file) {
        auto watched = bv::e2e::read_watched(file);
        if (!watched)
            throw std::runtime_error(watched.error());
        return std::move(*watched);
    }

    void serve_terminal() {
        terminal_.set_credentials(kTerminalUser, terminal_password_);
        const auto digest = [](TerminalReply reply) {
            reply.digest = bv::test::FakeDigest::sha256;
            return reply;
        };
        terminal_.queue(std::string(bv::readers::kDeviceInfoPath),
                        digest(TerminalReply::xml(kDeviceXml)));
        terminal_.queue("/ISAPI/AccessControl/AcsEvent/capabilities",
                        digest(TerminalReply::json(kCapabilities)));
        TerminalReply search = digest(TerminalReply::json(""));
        search.make_body = [this](const TerminalRequest& r) { return terminal_log_.answer(r); };
        terminal_.queue("/ISAPI/AccessControl/AcsEvent", search);
    }

    void serve_workspace() {
        workspace_.serve_session(owner_session());
        workspace_.observe(
            [this](const RecordedRequest& r, const FakeReply& reply) { audit(r, reply); });
        scanners_.add(kReader, kReaderLabel);
        scanners_.add(kTerminal, kTerminalLabel);
        scanners_.add(kSecugen, "Back desk");
        for (const Uuid& device : {kReader, kTerminal, kSecugen}) {
            const auto answer_record = [this, device](const RecordedRequest&) {
                return FakeReply::json(200, scanners_.record(device));
            };
            workspace_.protected_route("GET", bv::core::scanner_record_path(device), answer_record);
            workspace_.protected_route("GET", bv::core::scanner_attendance_access_path(device),
                                       answer_record);
            workspace_.serve_pairing(kOrg, device, pairing_code(device),
                                     [this, device] { scanners_.paired(device); });
            workspace_.serve_uploads(
                kOrg, device, [this, device](const RecordedRequest& r, const UploadClaims& claims) {
                    return upload(device, r, claims);
                });
        }
        workspace_.protected_route("POST", std::string(bv::core::kScannerReconcilePath),
                                   [this](const RecordedRequest& r) { return reconcile(r); });
    }

    static std::string pairing_code(const Uuid& device) {
        return "e2e-pairing-" + device.to_string().substr(0, 8);
    }

    // Every upload is answered and recorded: its device and its whole body as it arrived (every
    // key, in the order sent), the answer, and the attendance id the workspace gave, so the page
    // can compare what the program sent and check each value it shows against the workspace's.
    FakeReply upload(const Uuid& device, const RecordedRequest& r, const UploadClaims& claims) {
        if (!record_.first_use(claims.jti))
            record_.failure("an upload token was used twice");
        const json event = json::parse(r.body, nullptr, false);
        if (!event.is_object() || !event.contains("eventId") || !event.contains("subjectType")) {
            record_.failure("an upload's body is not an attendance event");
            return FakeReply::json(400, {{"error", "event"}});
        }
        std::lock_guard lock(mutex_);
        ordered_json upload = {{"deviceId", device.to_string()},
                               {"body", ordered_json::parse(r.body)},
                               {"answer", "recorded"},
                               {"attendanceId", nullptr}};
        FakeReply reply;
        if (std::exchange(fail_next_upload_, false)) {
            upload["answer"] = "unavailable";
            reply = FakeReply::json(503, {{"error", kPlannedOutage}});
        } else if (std::exchange(deny_next_upload_, false)) {
            // A denial names only what it must: the page sees every other receipt member as null.
            upload["answer"] = "denied";
            reply = FakeReply::json(
                200,
                {{"eventId", event["eventId"]}, {"status", "denied"}, {"reason", kDenialReason}});
        } else {
            const std::string attendance_id = bv::uuid_v4().to_string();
            upload["attendanceId"] = attendance_id;
            reply = FakeReply::json(200, {{"eventId", event["eventId"]},
                                          {"status", "recorded"},
                                          {"attendanceId", attendance_id},
                                          {"subjectType", event["subjectType"]}});
        }
        uploads_.push_back(std::move(upload));
        return reply;
    }

    FakeReply reconcile(const RecordedRequest& r) {
        const json body = json::parse(r.body, nullptr, false);
        const auto text = [&](const char* name) {
            return body.is_object() && body.contains(name) && body[name].is_string()
                       ? body[name].get<std::string>()
                       : std::string();
        };
        if (!body.is_object() || !body.contains("event") || !body["event"].is_object() ||
            text("reason").empty()) {
            record_.failure("a reconciliation body lacks its event or reason");
            return FakeReply::json(422, {{"error", "body"}});
        }
        const json& event = body["event"];
        // The canonical event text: compact, members in name order.
        const std::string canonical = event.dump();
        const std::string hash = sha256_hex(canonical);
        if (text("eventHash") != hash) {
            record_.failure("a reconciliation's eventHash does not match its event");
            return FakeReply::json(422, {{"error", "event_hash"}});
        }
        const std::string archived_at = bv::format_rfc3339_millis(bv::system_clock().unix_millis());
        {
            // The whole body as it arrived, and when the workspace archived it.
            std::lock_guard lock(mutex_);
            archived_.push_back(
                {{"body", ordered_json::parse(r.body)}, {"archivedAt", archived_at}});
        }
        return FakeReply::json(200, {{"archived", true},
                                     {"orgId", kOrg.to_string()},
                                     {"deviceId", text("deviceId")},
                                     {"branchId", text("branchId")},
                                     {"eventId", event.value("eventId", std::string())},
                                     {"eventHash", hash},
                                     {"archivedAt", archived_at},
                                     {"replayed", false}});
    }

    // Every request: the secrets it carried; every workspace API request the fake refused.
    void audit(const RecordedRequest& r, const FakeReply& reply) {
        for (const auto& [name, value] : r.headers) {
            if (strcasecmp(name.c_str(), "Cookie") == 0)
                collect_cookies(value);
            if (strcasecmp(name.c_str(), "Authorization") == 0 && value.starts_with("Bearer "))
                record_.secret(value.substr(7), "an upload token");
        }
        const bool events = r.path.ends_with("/events");
        if (events || r.path == bv::core::kScannerReconcilePath) {
            const json body = json::parse(r.body, nullptr, false);
            const json* event = events ? &body : nullptr;
            if (!events && body.is_object() && body.contains("event"))
                event = &body["event"];
            if (event != nullptr && event->is_object() && event->contains("memberReference") &&
                (*event)["memberReference"].is_string())
                record_.secret((*event)["memberReference"].get<std::string>(),
                               "a member reference the program sent");
        }

        if (!r.path.starts_with(bv::core::kWorkspaceApiPrefix) || reply.status < 400)
            return;
        if (reply.body.find(kPlannedOutage) != std::string::npos)
            return;
        std::string why = reply.body;
        if (events && reply.status == 401) {
            auto verdict = workspace_.verify_upload(r, bv::system_clock().unix_seconds());
            why = verdict ? "token verified on a second look" : verdict.error();
        } else if (reply.status == 401) {
            why = "no valid session cookie";
        } else if (reply.status == 403) {
            why = "no CSRF token the workspace issued";
        } else if (reply.status == 404) {
            why = "no such workspace route";
        }
        record_.failure(r.method + " " + r.path + " answered " + std::to_string(reply.status) +
                        ": " + why);
    }

    void collect_cookies(std::string_view header) {
        const std::string name = std::string(bv::core::kSessionCookieName) + "=";
        while (!header.empty()) {
            const std::size_t end = header.find(';');
            std::string_view pair = header.substr(0, end);
            header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            if (pair.starts_with(name))
                record_.secret(std::string(pair.substr(name.size())),
                               "a session cookie the program sent");
        }
    }

    void serve_page_routes() {
        workspace_.route("GET", "/", [this](const RecordedRequest&) {
            FakeReply page = FakeReply::text(200, read_file(page_));
            page.content_type = "text/html; charset=utf-8";
            return no_store(std::move(page));
        });
        workspace_.route("GET", "/e2e/config", [this](const RecordedRequest&) {
            return no_store(FakeReply::json(200, page_config()));
        });
        // The sign-in: the session cookie set by a real answer, never by the page's script.
        workspace_.route("GET", "/e2e/sign-in", [this](const RecordedRequest&) {
            FakeReply reply = FakeReply::json(200, {{"signedIn", true}});
            reply.headers.emplace_back("Set-Cookie", set_cookie(owner_cookie_));
            return no_store(std::move(reply));
        });
        // Another staff member signs in on this computer, or the owner again.
        workspace_.route("POST", "/e2e/switch", [this](const RecordedRequest& r) {
            const json body = json::parse(r.body, nullptr, false);
            const bool staff = body.is_object() && body.value("to", "") == "staff";
            const std::string& value = staff ? staff_cookie_ : owner_cookie_;
            workspace_.set_session_cookie_value(value);
            workspace_.serve_session(staff ? staff_session() : owner_session());
            FakeReply reply = FakeReply::json(200, {{"switched", staff ? "staff" : "owner"}});
            reply.headers.emplace_back("Set-Cookie", set_cookie(value));
            return no_store(std::move(reply));
        });
        workspace_.route("POST", "/e2e/sensor", [this](const RecordedRequest& r) {
            const json body = json::parse(r.body, nullptr, false);
            std::vector<std::string> commands;
            if (body.is_object() && body.contains("commands") && body["commands"].is_array()) {
                for (const json& c : body["commands"]) {
                    if (c.is_string())
                        commands.push_back(c.get<std::string>());
                }
            }
            return no_store(
                FakeReply::json(sensor_.feed(std::move(commands)) ? 200 : 503, json::object()));
        });
        workspace_.route("POST", "/e2e/fail-next-upload", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            fail_next_upload_ = true;
            return no_store(FakeReply::json(200, json::object()));
        });
        workspace_.route("POST", "/e2e/deny-next-upload", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            deny_next_upload_ = true;
            return no_store(FakeReply::json(200, {{"reason", kDenialReason}}));
        });
        // Every upload and every reconciliation so far, in the order they arrived, every search
        // the terminal answered, and when the workspace paired each scanner.
        workspace_.route("GET", "/e2e/received", [this](const RecordedRequest&) {
            ordered_json received;
            {
                std::lock_guard lock(mutex_);
                received = {{"uploads", uploads_}, {"reconciliations", archived_}};
            }
            received["terminalSearches"] = terminal_log_.searches();
            received["pairedAt"] = scanners_.paired_at();
            FakeReply reply = FakeReply::text(200, received.dump());
            reply.content_type = "application/json";
            return no_store(std::move(reply));
        });
        // What the page's start-up script reported, for the test to check against the moments it
        // saw around the start of the load.
        workspace_.route("POST", "/e2e/startup", [this](const RecordedRequest& r) {
            record_.startup(json::parse(r.body, nullptr, false));
            return no_store(FakeReply::json(200, json::object()));
        });
        workspace_.route("POST", "/e2e/step", [this](const RecordedRequest& r) {
            const json body = json::parse(r.body, nullptr, false);
            if (!body.is_object())
                return no_store(FakeReply::json(400, json::object()));
            // Each {"name", "value"}: the value and which one it is.
            if (body.contains("secrets") && body["secrets"].is_array()) {
                for (const json& s : body["secrets"]) {
                    if (s.is_object() && s.contains("value") && s["value"].is_string() &&
                        s.contains("name") && s["name"].is_string())
                        record_.secret(s["value"].get<std::string>(), s["name"].get<std::string>());
                }
            }
            // What the program wrote by the end of the step holds no secret the road knows.
            bool ok = body.value("ok", false);
            std::string detail = body.value("detail", "");
            for (const std::string& found :
                 bv::e2e::find_secrets(watched_, record_.secrets(), bv::e2e::Program::running)) {
                ok = false;
                detail += (detail.empty() ? "" : "; ") + found;
            }
            // The page shows the step as the workspace answers it, every secret blanked.
            return no_store(
                FakeReply::json(200, record_.step(body.value("name", ""), ok, std::move(detail))));
        });
        // The page's text as the window shows it at the end, which the test's screenshot keeps.
        workspace_.route("POST", "/e2e/done", [this](const RecordedRequest& r) {
            const json body = json::parse(r.body, nullptr, false);
            const bool completed = body.is_object() && body.value("completed", false);
            const std::string shown = body.is_object() ? body.value("shown", "") : "";
            std::vector<std::string> showing;
            for (const Secret& s : record_.secrets()) {
                if (shown.find(s.value) != std::string::npos)
                    showing.push_back(s.name);
            }
            for (const std::string& name : showing)
                record_.failure("the page shows [" + name + "]");
            finish(completed, shown.empty() || !showing.empty());
            return no_store(FakeReply::json(200, json::object()));
        });
    }

    json page_config() const {
        return {{"organizationId", kOrg.to_string()},
                {"ownerId", kOwner.to_string()},
                {"staffId", kStaff.to_string()},
                {"branchId", kBranch.to_string()},
                {"reader",
                 {{"deviceId", kReader.to_string()},
                  {"unitId", kUnit},
                  {"databaseId", kDatabase},
                  {"pairingCode", pairing_code(kReader)},
                  {"label", kReaderLabel}}},
                {"sensor", sensor_description_},
                {"terminal",
                 {{"deviceId", kTerminal.to_string()},
                  {"address", kTerminalAddress},
                  {"username", kTerminalUser},
                  {"password", terminal_password_},
                  {"caCertificatePem", terminal_.ca_pem()},
                  {"pairingCode", pairing_code(kTerminal)},
                  {"label", kTerminalLabel},
                  {"personId", kPersonId},
                  {"serial", kTerminalSerial},
                  {"reference", terminal_reference_}}},
                {"secugen",
                 {{"deviceId", kSecugen.to_string()},
                  {"deviceIndex", 0},
                  {"pairingCode", pairing_code(kSecugen)}}},
                {"externalUrl", kExternalUrl}};
    }

    // The terminal's refusals are read from its log: a Digest answer that did not pass, a request
    // for a path it does not serve, or a search it could not answer.
    void audit_terminal() {
        for (std::string& refusal : terminal_log_.refusals())
            record_.failure(std::move(refusal));
        for (const TerminalRequest& r : terminal_.requests()) {
            if (r.header("Authorization") && r.digest_passed == false)
                record_.failure("the terminal refused a Digest answer to " + r.method + " " +
                                r.target);
            if (!r.digest_passed.has_value())
                record_.failure("the terminal does not serve " + r.method + " " + r.target);
        }
    }

    // `unsafe_to_show`: the page's text holds a secret, or the page did not give it.
    void finish(bool completed, bool unsafe_to_show) {
        std::lock_guard lock(finish_mutex_);
        if (finished_)
            return;
        finished_ = true;
        audit_terminal();
        json results = record_.results(completed);
        results["screenshotSafe"] = !unsafe_to_show;
        if (!write_atomically(folder_ / "results.json", results.dump(2) + "\n"))
            std::cerr << "front desk: results.json could not be written\n";
        std::cout << "front desk: page finished" << std::endl;
    }

    std::filesystem::path folder_;
    std::filesystem::path page_;
    Record record_;
    bv::e2e::Sensor sensor_{[this](std::string what) { record_.failure(std::move(what)); }};
    Scanners scanners_;
    std::string terminal_password_;
    std::string staff_cookie_;
    std::string owner_cookie_;
    std::string terminal_reference_;

    json sensor_description_;
    bv::e2e::Watched watched_;

    std::mutex mutex_;
    bool fail_next_upload_ = false;
    bool deny_next_upload_ = false;
    ordered_json uploads_ = ordered_json::array();
    ordered_json archived_ = ordered_json::array();
    TerminalLog terminal_log_;
    std::mutex finish_mutex_;
    bool finished_ = false;

    // Last, so the servers stop before anything their handlers use is destroyed.
    FakeTerminal terminal_;
    FakeWorkspace workspace_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--look")
        return bv::e2e::look_once_more(argv[2], std::cout, std::cerr);
    if (argc == 3 && std::string_view(argv[1]) == "--blank")
        return bv::e2e::blank_stream(argv[2], std::cin, std::cout, std::cerr);
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: bv_e2e_front_desk_peers <folder> [page file]\n"
                     "       bv_e2e_front_desk_peers --look <folder>\n"
                     "       bv_e2e_front_desk_peers --blank <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::filesystem::path page = argc == 3 ? argv[2] : BV_E2E_FRONT_DESK_PAGE;

    // Every thread the servers start inherits this mask, so only sigwait below sees the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A page that goes away mid-answer must not end the program.
    signal(SIGPIPE, SIG_IGN);

    try {
        FrontDesk desk(folder, page);
        if (!write_atomically(folder / "workspace-ca.pem", desk.workspace_ca()) ||
            !write_atomically(folder / "ready.json",
                              json{{"terminal_port", desk.terminal_port()}}.dump() + "\n")) {
            std::cerr << "front desk: the folder is not writable\n";
            return 1;
        }
        std::cout << "front desk: peers ready" << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "front desk: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
