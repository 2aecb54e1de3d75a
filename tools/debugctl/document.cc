/*
 * Turns stored debug items into a JSON document and such a document back into items ready to be
 * stored. Saving keeps the operator's own items, lets collect group them by terminal and writes
 * two flat lists, settings and conditions. Reading checks the top-level fields, format and version
 * first, then passes each entry through the check and parse functions before building its item.
 * Bad input ends in a UsageError that names the entry at fault, and since items are returned only
 * at the end, a caller never gets part of a document.
 */
#include "document.h"

#include <nlohmann/json.hpp>

#include <set>

#include "items.h"
#include "show.h"

namespace debugctl {
namespace {

using nlohmann::json;

// These names must cover what save_document writes and read_document looks up: a field added there
// but not here makes an exported document fail on reading as an unknown field.
const std::set<std::string> kSettingFields = {"terminal", "flag", "plane", "rack", "process", "job", "type", "value", "rate"};
const std::set<std::string> kConditionFields = {"terminal", "name", "type", "value"};

// A text field of an entry; "" when absent and optional.
std::string field(const json &entry, const char *name, bool required) {
    // "required" concerns absence only: a field present as "" is returned as "" and left to the
    // caller's check. A null or a number is refused even for an optional field.
    auto it = entry.find(name);
    if (it == entry.end()) {
        if (required) throw UsageError(std::string("no \"") + name + "\"");
        return "";
    }
    if (!it->is_string()) throw UsageError(std::string("\"") + name + "\" is not a text");
    return it->get<std::string>();
}

// Refusing unknown names turns a misspelt optional field, say "plnae", into an error instead of a
// silent default. It also ensures that entry is an object before field() searches it.
void only_fields(const json &entry, const std::set<std::string> &known, const std::string &where) {
    if (!entry.is_object()) throw UsageError(where + ": not an object");
    for (auto it = entry.begin(); it != entry.end(); ++it)
        if (known.count(it.key()) == 0) throw UsageError(where + ": unknown field \"" + printable(it.key()) + "\"");
}

const json &array_of(const json &doc, const char *name) {
    // Static because a reference is returned: an absent list must outlive the call. Otherwise the
    // reference points into doc, which the caller has to keep alive while using it.
    static const json empty = json::array();
    auto it = doc.find(name);
    if (it == doc.end()) return empty;
    if (!it->is_array()) throw UsageError(std::string("\"") + name + "\" is not a list");
    return *it;
}

// The value as the document gives it for a type: the canonical text the
// commands take.
std::string value_text(const ShownSetting &s) { return s.type.empty() ? "1" : s.value; }

}  // namespace

std::string save_document(const std::vector<StoredItem> &items) {
    std::vector<StoredItem> mine;
    for (const StoredItem &it : items)
        if (operator_item(it)) mine.push_back(it);
    Report r = collect(mine);
    json settings = json::array(), conditions = json::array();
    for (const auto &[tty, t] : r.terminals) {
        // The braces hold only name and value pairs, so the JSON library builds one object per
        // setting. A setting with an empty type is written as "boolean" with value "1", which
        // reads back without special treatment.
        for (const ShownSetting &s : t.settings)
            settings.push_back({{"terminal", tty},
                                {"flag", s.flag},
                                {"plane", s.admin ? "ADMIN" : "LR"},
                                {"rack", s.rack},
                                {"process", s.process},
                                {"job", s.job},
                                {"type", s.type.empty() ? "boolean" : s.type},
                                {"value", value_text(s)},
                                {"rate", s.rate}});
        for (const ShownCondition &c : t.conditions) {
            // A standard condition's type is its own (an address travels as text).
            std::string type = c.type;
            // If condition_type refuses the name when given no type, the type from the report
            // stays and the export goes on.
            try {
                type = std::string(type_name(condition_type(c.name, std::nullopt)));
            } catch (const UsageError &) {
            }
            conditions.push_back({{"terminal", tty}, {"name", c.name}, {"type", type}, {"value", c.value}});
        }
    }
    json doc = {{"format", kDocumentFormat},
                {"version", kDocumentVersion},
                {"settings", settings},
                {"conditions", conditions}};
    return doc.dump(2) + "\n";
}

std::vector<DocumentItem> read_document(const std::string &text) {
    // The false turns off the parser's exceptions; malformed text comes back as a discarded value,
    // so it can be reported as a UsageError like other bad input.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) throw UsageError("not a JSON document");
    if (!doc.is_object()) throw UsageError("not a settings document (no object)");
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "format" && it.key() != "version" && it.key() != "settings" && it.key() != "conditions")
            throw UsageError("unknown field \"" + printable(it.key()) + "\"");
    auto format = doc.find("format");
    if (format == doc.end() || !format->is_string() || format->get<std::string>() != kDocumentFormat)
        throw UsageError(std::string("not a settings document (\"format\" is not \"") + kDocumentFormat + "\")");
    auto version = doc.find("version");
    // Only an integer passes: 1.0 or "1" counts as no version at all.
    if (version == doc.end() || !version->is_number_integer())
        throw UsageError("no version (this debugctl reads version " + std::to_string(kDocumentVersion) + ")");
    if (version->get<int64_t>() != kDocumentVersion)
        throw UsageError("unknown version " + version->dump() + " (this debugctl reads version " +
                         std::to_string(kDocumentVersion) + ")");

    std::vector<DocumentItem> out;
    const json &settings = array_of(doc, "settings");
    for (size_t i = 0; i < settings.size(); i++) {
        const std::string where = "settings[" + std::to_string(i) + "]";
        const json &e = settings[i];
        // Stays outside the try block because its messages already begin with where; inside, the
        // catch would add the position a second time.
        only_fields(e, kSettingFields, where);
        try {
            Setting s;
            s.tty = check_tty(field(e, "terminal", true));
            s.flag = check_flag_path(field(e, "flag", true));
            std::string plane = field(e, "plane", false);
            // An absent or empty plane passes too and selects kLrRoot below.
            if (plane != "" && plane != "LR" && plane != "ADMIN")
                throw UsageError("bad plane \"" + printable(plane) + "\": LR or ADMIN");
            std::string rack = field(e, "rack", false);
            s.rack = rack.empty() ? std::string(kDefaultRack) : check_rack(rack);
            std::string process = field(e, "process", false);
            if (!process.empty()) s.process = check_process(process);
            std::string job = field(e, "job", false);
            if (!job.empty()) s.job = check_job(job);
            std::string type = field(e, "type", false);
            std::string value = field(e, "value", false);
            ValueType t = type.empty() ? ValueType::boolean : parse_type(type);
            // A boolean may leave out its value: an entry with just "terminal" and "flag" arrives
            // here with t boolean and value "", so make_value gets nullopt. For other types an
            // empty value is handed on as empty text, for make_value to judge.
            s.value = make_value(t, value.empty() && t == ValueType::boolean ? std::nullopt
                                                                               : std::optional<std::string_view>(value));
            std::string rate = field(e, "rate", false);
            if (!rate.empty()) s.rate = parse_rate(rate);
            // The plane is not kept in Setting; it survives only as the root chosen here, next to
            // the item name from setting_item.
            out.push_back(DocumentItem{std::string(plane == "ADMIN" ? kAdminRoot : kLrRoot), setting_item(s),
                                       s.value.data_type, s.value.bytes});
        } catch (const UsageError &err) {
            // Puts the position in front of errors from the checks, for example "settings[2]: no
            // "flag"" for a third entry without that field.
            throw UsageError(where + ": " + err.what());
        }
    }
    const json &conditions = array_of(doc, "conditions");
    for (size_t i = 0; i < conditions.size(); i++) {
        const std::string where = "conditions[" + std::to_string(i) + "]";
        const json &e = conditions[i];
        only_fields(e, kConditionFields, where);
        try {
            std::string tty = check_tty(field(e, "terminal", true));
            std::string name = check_condition_name(field(e, "name", true));
            std::string type = field(e, "type", false);
            // The type is optional here: without one, condition_type has to settle it from the
            // name alone or throw. Unlike for settings, there is no fallback to boolean.
            ValueType t = condition_type(name, type.empty() ? std::nullopt : std::optional<ValueType>(parse_type(type)));
            // Conditions must carry a value, even boolean ones; the shorthand of settings does not
            // apply.
            Value v = make_value(t, field(e, "value", true));
            // Conditions have no plane field, so they go under kLrRoot in every case.
            out.push_back(DocumentItem{std::string(kLrRoot), condition_item(name, tty, v), v.data_type, v.bytes});
        } catch (const UsageError &err) {
            throw UsageError(where + ": " + err.what());
        }
    }
    return out;
}

}  // namespace debugctl
