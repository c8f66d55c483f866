/*
 * Reads a terminal's device-information XML with expat, which drives one DeviceInfoReader through
 * plain callbacks. The reader counts every read against an allowance, tracks element depth, and
 * collects the serial number and model only from direct children of the DeviceInfo root. On its
 * first problem the reader keeps that fixed sentence and stops the parser. parse_device_info_xml
 * prefers that sentence over expat's own error code, which map_error turns into a sentence. After
 * a full parse, the end of input counts as one more read, both fields are trimmed, and a closed
 * root with two valid texts is required.
 */
#include "readers/terminal_xml.hpp"

#include <expat.h>

#include <memory>
#include <optional>

#include "readers/terminal_text.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::readers {
namespace {

namespace sentence = identity_sentence;

// Which identity field is collecting text right now; none means character data is dropped.
enum class Field { none, serial_number, model };

// Deleter for unique_ptr, so the expat parser is freed on every return path of
// parse_device_info_xml.
struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Drops a namespace prefix at the first colon: "ns:model" gives "model", and a name without a
// colon is returned whole.
std::string_view local_name(const XML_Char* name) {
    std::string_view text(name);
    const std::size_t colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// XML's four white-space bytes, used by map_error to tell white space from stray text around the
// root.
bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct DeviceInfoReader {
    XML_Parser parser = nullptr;
    std::string_view input;
    std::size_t reads = 0;
    // The first failure sentence only; fail never overwrites it, so the earliest cause is the one
    // reported.
    std::optional<std::string_view> failure;
    // Open, non-empty elements: 0 before the root, 1 inside DeviceInfo, and back to 0 once the
    // root closes.
    std::size_t depth = 0;
    bool root_seen = false;
    Field open = Field::none;
    bool serial_number_seen = false;
    bool model_seen = false;
    std::string serial_number;
    std::string model;
    // Expat reports one run of text in several pieces; a run ends at any other event.
    bool in_text_run = false;
    bool in_cdata = false;
    // The end event that expat reports right after an empty-element tag's start.
    bool skip_next_end = false;

    // XML_StopParser with XML_FALSE stops for good, so XML_Parse returns an error;
    // parse_device_info_xml then reports this sentence instead of expat's code.
    void fail(std::string_view message) {
        if (!failure)
            failure = message;
        XML_StopParser(parser, XML_FALSE);
    }

    // Counts one read; false (and the parse stopped) when the allowance is spent.
    bool read() {
        if (failure)
            return false;
        // Pre-increment: the 1,024th read passes and the 1,025th fails.
        if (++reads > kDeviceInfoReadMax) {
            fail(sentence::kTooComplex);
            return false;
        }
        return true;
    }

    // Any markup ends the current text run, so text after it counts as a new read.
    bool markup() {
        in_text_run = false;
        return read();
    }

    // The raw bytes of the event being reported.
    std::string_view raw_event() const {
        // The byte index is over the whole stream, not the current piece, so it indexes `input`
        // directly; an unknown position gives an empty view.
        const XML_Index index = XML_GetCurrentByteIndex(parser);
        const int count = XML_GetCurrentByteCount(parser);
        if (index < 0 || count <= 0 || static_cast<std::size_t>(index) > input.size())
            return {};
        return input.substr(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
    }

    std::string* field() {
        switch (open) {
            case Field::serial_number:
                return &serial_number;
            case Field::model:
                return &model;
            case Field::none:
                break;
        }
        return nullptr;
    }

    void append(std::string_view text) {
        std::string* target = field();
        if (target == nullptr)
            return;
        // Checked before appending, so a field never exceeds 128 bytes: with 120 bytes held, 9
        // more fail.
        if (target->size() + text.size() > kIdentityFieldMax) {
            fail(sentence::kInvalid);
            return;
        }
        target->append(text);
    }

    void on_start(const XML_Char* name) {
        if (!markup())
            return;
        // An empty-element tag is ignored whole: no root, no field, no depth.
        if (raw_event().ends_with("/>")) {
            skip_next_end = true;
            return;
        }
        // Any element inside serialNumber or model is refused, so field text never mixes with
        // child markup.
        if (open != Field::none)
            return fail(sentence::kNested);
        // Tests the level about to open: the 17th level fails.
        if (depth + 1 > kDeviceInfoDepthMax)
            return fail(sentence::kTooComplex);
        const std::string_view local = local_name(name);
        if (depth == 0) {
            if (root_seen || local != "DeviceInfo")
                return fail(sentence::kInvalidRoot);
            root_seen = true;
        } else if (depth == 1 && (local == "serialNumber" || local == "model")) {
            bool& seen = local == "serialNumber" ? serial_number_seen : model_seen;
            if (seen)
                return fail(sentence::kConflicting);
            seen = true;
            open = local == "serialNumber" ? Field::serial_number : Field::model;
        }
        ++depth;
    }

    void on_end() {
        // The end half of an empty-element tag is neither counted nor allowed to change depth,
        // matching on_start, which ignored the start half.
        if (skip_next_end) {
            skip_next_end = false;
            return;
        }
        if (!markup())
            return;
        // Since nesting inside a field is refused, an element that closes while a field is open
        // must be that field.
        open = Field::none;
        if (depth > 0)
            --depth;
    }

    void on_characters(std::string_view text) {
        if (failure)
            return;
        // A CDATA section was counted once at its start, so its pieces are appended without
        // further reads.
        if (in_cdata)
            return append(text);
        // Raw bytes starting with '&' mark a resolved reference; each reference counts as its own
        // read and ends the run.
        if (raw_event().starts_with("&")) {
            // A character or predefined reference, already resolved by expat.
            if (!markup())
                return;
            return append(text);
        }
        // Only the first piece of a run costs a read; later pieces of the same run are free.
        if (!in_text_run) {
            in_text_run = true;
            if (!read())
                return;
        }
        append(text);
    }

    // White space before or after the root (expat hands it to the default handler).
    void on_default() {
        if (failure)
            return;
        // White space outside the root is counted once per run, like text, and never stored.
        if (!in_text_run) {
            in_text_run = true;
            read();
        }
    }

    void on_skipped_entity() {
        if (!markup())
            return;
        // Outside a field a skipped entity is counted and dropped; inside one its text would be
        // lost, so it is refused.
        if (open != Field::none)
            fail(sentence::kUnsupportedEntity);
    }

    void on_doctype() {
        if (!markup())
            return;
        // Refused at the start of the declaration, before any internal subset is read.
        fail(sentence::kDocumentDeclaration);
    }

    void on_cdata_start() {
        if (!markup())
            return;
        in_cdata = true;
    }

    void on_cdata_end() {
        // Not counted itself, but ending the run makes the text after the section a new read.
        in_cdata = false;
        in_text_run = false;
    }

    // The sentence for an error expat found itself.
    std::string_view map_error(XML_Error code) const {
        // Once the whole allowance is used, the answer is "too complex" whatever expat reported.
        if (reads >= kDeviceInfoReadMax)
            return sentence::kTooComplex;
        const XML_Index index = XML_GetCurrentByteIndex(parser);
        // The byte at the error position, or '\0' past the end of the input.
        const char at = index >= 0 && static_cast<std::size_t>(index) < input.size()
                            ? input[static_cast<std::size_t>(index)]
                            : '\0';
        switch (code) {
            case XML_ERROR_NO_ELEMENTS:
                return sentence::kMissingFields;
            case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
                // A second element after the root, or text after it.
                return at == '<' ? sentence::kInvalidRoot : sentence::kInvalidContent;
            case XML_ERROR_SYNTAX:
            case XML_ERROR_INVALID_TOKEN: {
                // Text before the root: expat stops at the text or at the markup after it.
                const char before = index > 0 && static_cast<std::size_t>(index) <= input.size()
                                        ? input[static_cast<std::size_t>(index) - 1]
                                        : '>';
                // Stray text means the error byte is itself text (not '<', the end, or white
                // space), or it is a '<' right after a byte that is neither '>' nor white space.
                const bool text_here = at != '<' && at != '\0' && !is_xml_space(at);
                const bool text_before = at == '<' && before != '>' && !is_xml_space(before);
                if (!root_seen && (text_here || text_before))
                    return sentence::kInvalidContent;
                return sentence::kNotXml;
            }
            case XML_ERROR_BAD_CHAR_REF:
                // A bad character reference inside a field is invalid identity content; anywhere
                // else the body is simply not XML.
                return open != Field::none ? sentence::kInvalid : sentence::kNotXml;
            case XML_ERROR_UNDEFINED_ENTITY:
                return open != Field::none ? sentence::kUnsupportedEntity : sentence::kNotXml;
            default:
                return sentence::kNotXml;
        }
    }
};

// Recovers the reader that parse_device_info_xml registered as expat's user data.
DeviceInfoReader& reader_of(void* user) {
    return *static_cast<DeviceInfoReader*>(user);
}

void XMLCALL start_element(void* user, const XML_Char* name, const XML_Char**) {
    reader_of(user).on_start(name);
}
void XMLCALL end_element(void* user, const XML_Char*) {
    reader_of(user).on_end();
}
void XMLCALL characters(void* user, const XML_Char* text, int length) {
    reader_of(user).on_characters(std::string_view(text, static_cast<std::size_t>(length)));
}
void XMLCALL default_handler(void* user, const XML_Char*, int) {
    reader_of(user).on_default();
}
void XMLCALL comment(void* user, const XML_Char*) {
    // Comments, processing instructions and the XML declaration are only counted, which also ends
    // any text run.
    reader_of(user).markup();
}
void XMLCALL processing_instruction(void* user, const XML_Char*, const XML_Char*) {
    reader_of(user).markup();
}
void XMLCALL xml_declaration(void* user, const XML_Char*, const XML_Char*, int) {
    reader_of(user).markup();
}
void XMLCALL start_cdata(void* user) {
    reader_of(user).on_cdata_start();
}
void XMLCALL end_cdata(void* user) {
    reader_of(user).on_cdata_end();
}
void XMLCALL start_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    reader_of(user).on_doctype();
}
void XMLCALL skipped_entity(void* user, const XML_Char*, int) {
    reader_of(user).on_skipped_entity();
}

// Feeds the input in pieces that fit expat's int lengths.
bool feed(XML_Parser parser, std::string_view input) {
    // 1 MiB pieces stay well inside int; only the last piece is marked final. Empty input still
    // makes one final zero-length call, so expat reports that it found no elements.
    constexpr std::size_t kPiece = 1 << 20;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(kPiece, input.size() - offset);
        const bool last = offset + length == input.size();
        if (XML_Parse(parser, input.data() + offset, static_cast<int>(length), last ? 1 : 0) !=
            XML_STATUS_OK) {
            return false;
        }
        offset += length;
    } while (offset < input.size());
    return true;
}

}  // namespace

std::string terminal_identity_invalid_error() {
    return std::string(sentence::kInvalid);
}

std::expected<TerminalIdentity, std::string> parse_device_info_xml(std::string_view body,
                                                                   std::size_t& reads) {
    // Reset first, so a caller sees 0 reads when the UTF-8 check refuses the body.
    reads = 0;
    if (!is_valid_utf8(body))
        return terminal_failure(sentence::kNotXml);

    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser)
        return terminal_failure(sentence::kNotXml);
    DeviceInfoReader reader;
    reader.parser = parser.get();
    reader.input = body;
    XML_Parser p = parser.get();
    XML_SetUserData(p, &reader);
    // As if the document named an external subset that is never read: an undefined entity
    // becomes a skipped-entity event instead of a fatal error, so its place can be judged.
    XML_UseForeignDTD(p, XML_TRUE);
    // Parameter entities are never expanded, so nothing external is read through them either.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(p, &start_element, &end_element);
    XML_SetCharacterDataHandler(p, &characters);
    XML_SetDefaultHandlerExpand(p, &default_handler);
    XML_SetCommentHandler(p, &comment);
    XML_SetProcessingInstructionHandler(p, &processing_instruction);
    XML_SetXmlDeclHandler(p, &xml_declaration);
    XML_SetCdataSectionHandler(p, &start_cdata, &end_cdata);
    XML_SetStartDoctypeDeclHandler(p, &start_doctype);
    XML_SetSkippedEntityHandler(p, &skipped_entity);

    const bool parsed = feed(p, body);
    // The count is handed out even on failure.
    reads = reader.reads;
    // Checked before `parsed`, because a parse stopped by the reader also makes feed return false.
    if (reader.failure)
        return terminal_failure(*reader.failure);
    if (!parsed) {
        const XML_Error code = XML_GetErrorCode(p);
        // This error is raised at the end of input, so that end is counted too, and it can tip the
        // total over the allowance.
        if (code == XML_ERROR_NO_ELEMENTS) {
            // The end of input was read.
            reads = reader.reads + 1;
            if (reads > kDeviceInfoReadMax)
                return terminal_failure(sentence::kTooComplex);
        }
        return terminal_failure(reader.map_error(code));
    }
    // The end of input is a read too.
    reads = reader.reads + 1;
    if (reads > kDeviceInfoReadMax)
        return terminal_failure(sentence::kTooComplex);

    // Trimming runs before validation, so a field holding only white space becomes empty and
    // fails.
    const std::string_view serial_number = records::trim_white_space(reader.serial_number);
    const std::string_view model = records::trim_white_space(reader.model);
    if (!reader.root_seen || reader.depth != 0 ||
        !is_valid_terminal_text(serial_number, kIdentityFieldMax) ||
        !is_valid_terminal_text(model, kIdentityFieldMax)) {
        return terminal_failure(sentence::kMissingFields);
    }
    return TerminalIdentity{std::string(serial_number), std::string(model)};
}

// Convenience overload that throws the read count away.
std::expected<TerminalIdentity, std::string> parse_device_info_xml(std::string_view body) {
    std::size_t reads = 0;
    return parse_device_info_xml(body, reads);
}

}  // namespace bv::readers
