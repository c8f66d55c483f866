/*
 * Reads and writes two records as JSON text: a biometric database of templates and deleted
 * entries, and a list of database ids. Reading refuses undeclared keys at every level and checks
 * each field as it is read (non-nil ids, a finger from 1 to 10, a print that is non-empty
 * canonical base64). Once the whole record has decoded, it also refuses repeated ids. Writing
 * leaves out an absent "made", an absent deleted "print", an empty "deleted" list and a false
 * "incomplete"; reading fills each of these back with the same default, so a written record reads
 * back equal.
 */
#include "records/biometric_database.hpp"

#include <algorithm>

#include "records/json_rules.hpp"
#include "records/record_internals.hpp"

namespace bv::records {
namespace {

// The position of each key here is the index passed to the matching `Fields` call below.
constexpr std::string_view kDatabaseKeys[] = {"templates", "deleted"};
constexpr std::string_view kListKeys[] = {"databases", "incomplete"};
constexpr std::string_view kTemplateKeys[] = {"id", "finger", "print", "made"};
constexpr std::string_view kDeletedKeys[] = {"id", "print"};

// A `read_uuid` failure is passed on as it is; only a well-formed nil id is refused here.
Decoded<Uuid> read_template_id(const Node& node) {
    auto id = read_uuid(node);
    if (id && id->is_nil())
        return std::unexpected(Failure{{}, "a template id is nil"});
    return id;
}

Decoded<Uuid> read_database_id(const Node& node) {
    auto id = read_uuid(node);
    if (id && id->is_nil())
        return std::unexpected(Failure{{}, "a database id is nil"});
    return id;
}

// Finger 0 or 11 is refused, while 1 through 10 pass.
Decoded<std::uint8_t> read_finger(const Node& node) {
    auto finger = read_u8(node);
    if (finger && (*finger < 1 || *finger > 10))
        return std::unexpected(Failure{{}, "a finger is outside 1 to 10"});
    return finger;
}

// A failed decode and an empty result give the same failure; for example, "" decodes to no bytes
// and is refused.
Decoded<Bytes> read_print(const Node& node) {
    if (node.type != Node::Type::string)
        return std::unexpected(Failure{{}, "invalid type: expected a string"});
    auto decoded = base64_decode(node.text);
    if (!decoded || decoded->empty())
        return std::unexpected(Failure{{}, "a print is not canonical base64 of some bytes"});
    return std::move(*decoded);
}

Decoded<BiometricTemplate> read_template(const Node& node) {
    Fields f(node, kTemplateKeys, UndeclaredKeys::refuse);
    BiometricTemplate t;
    t.id = f.required(0, read_template_id);
    t.finger = f.required(1, read_finger);
    t.print = f.required(2, read_print);
    // Absent in a template saved before the record said so; never null.
    t.made = f.defaulted(
        3,
        [](const Node& n) -> Decoded<std::optional<bool>> {
            // A present value must be a boolean; it is wrapped so that the reader's type matches
            // the empty-optional default used when the key is absent.
            auto made = read_bool(n);
            if (!made)
                return std::unexpected(std::move(made.error()));
            return std::optional<bool>(*made);
        },
        std::optional<bool>{});
    return f.finish(std::move(t));
}

Decoded<DeletedTemplate> read_deleted(const Node& node) {
    Fields f(node, kDeletedKeys, UndeclaredKeys::refuse);
    DeletedTemplate d;
    d.id = f.required(0, read_template_id);
    // The leaving print is stored under the key "print"; absent gives no print, and present must
    // pass `read_print`.
    d.leaving = f.defaulted(
        1,
        [](const Node& n) -> Decoded<std::optional<Bytes>> {
            auto print = read_print(n);
            if (!print)
                return std::unexpected(std::move(print.error()));
            return std::optional<Bytes>(std::move(*print));
        },
        std::optional<Bytes>{});
    return f.finish(std::move(d));
}

// Each item is compared with every earlier one, so for ids A, B, A the third matches the first. An
// empty or one-item list gives false.
template <typename T>
bool ids_repeat(const std::vector<T>& items) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (std::any_of(items.begin(), it, [&](const T& t) { return t.id == it->id; }))
            return true;
    }
    return false;
}

Decoded<BiometricDatabase> read_database(const Node& node) {
    Fields f(node, kDatabaseKeys, UndeclaredKeys::refuse);
    BiometricDatabase d;
    d.templates = f.required(0, [](const Node& n) { return read_list(n, read_template); });
    // Absent in a record saved before the database kept them.
    d.deleted = f.defaulted(
        1, [](const Node& n) { return read_list(n, read_deleted); },
        std::vector<DeletedTemplate>{});
    // Repeats are checked only after every field has decoded, so a field failure is reported
    // first; a repeat failure names the top-level key as its path.
    auto read = f.finish(std::move(d));
    if (!read)
        return read;
    if (ids_repeat(read->templates))
        return std::unexpected(Failure{"templates", "a template id is repeated"});
    if (ids_repeat(read->deleted))
        return std::unexpected(Failure{"deleted", "a deleted template id is repeated"});
    return read;
}

Decoded<BiometricDatabaseList> read_list_record(const Node& node) {
    Fields f(node, kListKeys, UndeclaredKeys::refuse);
    BiometricDatabaseList l;
    // Each database id must be non-nil through `read_database_id`.
    l.databases = f.required(0, [](const Node& n) { return read_list(n, read_database_id); });
    l.incomplete = f.defaulted(1, read_bool, false);
    auto read = f.finish(std::move(l));
    if (!read)
        return read;
    // `std::find` over the ids before the current one finds a repeat in the same pairwise way as
    // `ids_repeat`.
    for (auto it = read->databases.begin(); it != read->databases.end(); ++it) {
        if (std::find(read->databases.begin(), it, *it) != it)
            return std::unexpected(Failure{"databases", "a database id is repeated"});
    }
    return read;
}

}  // namespace

std::expected<BiometricDatabase, std::string> read_biometric_database_text(std::string_view text) {
    return detail::read_from_text(text, read_database);
}

// The keys are written in table order, with "made" left out when it is absent, which reads back as
// the same empty value.
std::string write_biometric_database_text(const BiometricDatabase& database) {
    JsonWriter w;
    w.begin_object();
    w.key("templates").begin_array();
    for (const auto& t : database.templates) {
        w.begin_object();
        w.key("id").uuid(t.id);
        w.key("finger").unsigned_integer(t.finger);
        // Base64 text needs no escaping.
        w.key("print").string(base64_encode(t.print));
        if (t.made)
            w.key("made").boolean(*t.made);
        w.end_object();
    }
    w.end_array();
    // An empty deleted list is left out entirely; reading defaults it to empty.
    if (!database.deleted.empty()) {
        w.key("deleted").begin_array();
        for (const auto& d : database.deleted) {
            w.begin_object();
            w.key("id").uuid(d.id);
            // The leaving print is written under "print", the same key `read_deleted` reads it
            // from.
            if (d.leaving)
                w.key("print").string(base64_encode(*d.leaving));
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    return w.take();
}

std::expected<BiometricDatabaseList, std::string> read_biometric_database_list_text(
    std::string_view text) {
    return detail::read_from_text(text, read_list_record);
}

std::string write_biometric_database_list_text(const BiometricDatabaseList& list) {
    JsonWriter w;
    w.begin_object();
    w.key("databases").begin_array();
    for (const Uuid& id : list.databases)
        w.uuid(id);
    w.end_array();
    // The flag is written only when true; an absent key reads back as false.
    if (list.incomplete)
        w.key("incomplete").boolean(true);
    w.end_object();
    return w.take();
}

}  // namespace bv::records
