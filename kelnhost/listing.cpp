// kelnhost: listings of records, as lines of fields, TSV or JSON, with one
// escape for every field.
#include <stdio.h>

#include "host.h"
#include "kelnhost.h"

Value text_value(const std::string &text) { return {Value::TEXT, text, {}, ','}; }

Value list_value(const std::vector<Value> &items, char separator) { return {Value::LIST, "", items, separator}; }

// Whether a byte of `text` needs more than itself in a field.
static bool needs_escape(const std::string &text, bool json)
{
    for (unsigned char byte : text)
        if (byte < 0x20 || byte == 0x7f || byte == '\\' || (json && (byte == '"' || byte >= 0x80)))
            return true;
    return false;
}

std::string field_text(const std::string &text)
{
    if (!needs_escape(text, false))
        return text;
    std::string out;
    for (char c : host_field_escape(text)) {
        unsigned char byte = c;
        if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// The length of the UTF-8 character at text[at], or 0 when the bytes there
// are not one (a stray byte, a character cut short, an overlong form, a
// surrogate, beyond U+10FFFF).
static size_t utf8_length(const std::string &text, size_t at)
{
    unsigned char lead = text[at];
    size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    for (size_t i = 1; i < length; i++) {
        unsigned char byte = text[at + i];
        if (byte < low || byte > high)
            return 0;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

std::string json_string(const std::string &text)
{
    if (!needs_escape(text, true))
        return "\"" + text + "\"";
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        unsigned char c = text[at];
        size_t length = c < 0x80 ? 1 : utf8_length(text, at);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (length == 0) {
            out += "\\ufffd";
        } else {
            out.append(text, at, length);
        }
        at += length == 0 ? 1 : length;
    }
    return out + "\"";
}

// A value as printed in a line: a list's items escaped one by one, joined
// by its separator.
static std::string flat(const Value &value)
{
    if (value.kind != Value::LIST)
        return field_text(value.text);
    std::string text;
    for (size_t i = 0; i < value.items.size(); i++)
        text += (i ? std::string(1, value.separator) : "") + flat(value.items[i]);
    return text;
}

// A value as one TSV field: a list as in a line, then escaped once more as a
// whole, so that its separators stay apart from what its items hold.
static std::string tsv_field(const Value &value)
{
    return value.kind == Value::LIST ? field_text(flat(value)) : field_text(value.text);
}

static std::string json(const Value &value)
{
    if (value.kind == Value::TEXT)
        return json_string(value.text);
    if (value.kind == Value::NUMBER)
        return value.text;
    std::string text = "[";
    for (size_t i = 0; i < value.items.size(); i++)
        text += (i ? "," : "") + json(value.items[i]);
    return text + "]";
}

static Listing::Format chosen_format(const Args &args)
{
    if (args.given("tsv") && args.given("json"))
        usage_error("--tsv and --json exclude each other");
    return args.given("tsv") ? Listing::TSV : args.given("json") ? Listing::JSON : Listing::HUMAN;
}

Listing::Listing(const Args &args, const std::vector<std::string> &names) : format(chosen_format(args)), columns(names) {}

// What comes before the first record: the header line of TSV.
void Listing::start()
{
    if (started)
        return;
    started = true;
    std::string header;
    for (const std::string &column : columns)
        header += (header.empty() ? "" : "\t") + column;
    if (format == TSV)
        print(header + "\n");
}

void Listing::row(const std::vector<Value> &values)
{
    std::string line;
    for (size_t i = 0; i < values.size(); i++) {
        if (format == JSON)
            line += (i ? "," : "{") + json_string(columns.at(i)) + ":" + json(values[i]);
        else
            line += (i ? "\t" : "") + (format == TSV ? tsv_field(values[i]) : flat(values[i]));
    }
    if (format == JSON)
        line = (started ? ",\n" : "[\n") + line + "}";
    else
        line += "\n";
    start();
    print(line);
}

void Listing::finish()
{
    bool empty = !started;
    start();
    if (format == JSON)
        print(empty ? "[]\n" : "\n]\n");
}
