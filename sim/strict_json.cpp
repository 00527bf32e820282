#include "sim/strict_json.h"

#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace sim {

namespace {

using nlohmann::json;

std::string LineAndColumn(const std::string& text, std::size_t byte) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The library's message without its "[json.exception.kind.N] " lead and,
// for a parse error, without its own "parse error at ...: " place.
std::string Reason(const std::string& what) {
    std::string reason = what;
    if (!reason.empty() && reason.front() == '[') {
        auto close = reason.find("] ");
        if (close != std::string::npos) reason = reason.substr(close + 2);
    }
    if (reason.rfind("parse error", 0) == 0) {
        auto colon = reason.find(": ");
        if (colon != std::string::npos) reason = reason.substr(colon + 2);
    }
    return reason;
}

// Builds the document from the parser's events, as the library's own
// builder does, and follows where it is (for the pointer of a refusal), the
// keys each open object has named so far and how deep it is. (The library's
// filtering parser would do for the keys, but it searches the enclosing
// list at the end of every object, which makes a long list quadratic.)
class StrictBuilder : public json::json_sax_t {
public:
    StrictBuilder(std::size_t maxNesting, json* root) : m_maxNesting(maxNesting), m_root(root) {}

    bool null() override { return Value(nullptr); }
    bool boolean(bool value) override { return Value(value); }
    bool number_integer(number_integer_t value) override { return Value(value); }
    bool number_unsigned(number_unsigned_t value) override { return Value(value); }
    bool number_float(number_float_t value, const string_t&) override { return Value(value); }
    bool string(string_t& value) override { return Value(std::move(value)); }
    bool binary(binary_t& value) override { return Value(std::move(value)); }

    bool start_object(std::size_t) override { return Open(json::object()); }
    bool start_array(std::size_t) override { return Open(json::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& key) override {
        Level& top = m_levels.back();
        if (!top.keys.insert(key).second)
            return Refuse(JsonPointerKey(Pointer(m_levels.size() - 1), key), "duplicate key \"" + key + "\"");
        m_slot = &(*top.container)[key];
        top.key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const json::exception& e) override {
        // A fault of the grammar is placed by line and column; a value the
        // library cannot hold (1e400) by the pointer of the value.
        if (dynamic_cast<const json::parse_error*>(&e)) {
            m_error = {"", Reason(e.what())};
            m_byte = position;
        } else {
            m_error = {Whole(Pointer()), Reason(e.what())};
        }
        return false;
    }

    // Empty place: the refusal is placed by line and column at Byte().
    const StrictJsonError& Error() const { return m_error; }
    std::size_t Byte() const { return m_byte; }

private:
    struct Level {
        json* container;
        std::string key;    // the key being read, in an object
        std::size_t index;  // the element being read, in a list
        std::unordered_set<std::string> keys;
    };

    // Where the value being read goes: the root, the end of the innermost
    // list or the slot of the last key.
    json* Place(json value) {
        if (m_levels.empty()) {
            *m_root = std::move(value);
            return m_root;
        }
        json& top = *m_levels.back().container;
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    template <typename T>
    bool Value(T&& value) {
        Place(json(std::forward<T>(value)));
        Completed();
        return true;
    }

    bool Open(json container) {
        if (m_levels.size() >= m_maxNesting)
            return Refuse(Pointer(), "nested deeper than " + std::to_string(m_maxNesting) + " levels");
        json* at = Place(std::move(container));
        m_levels.push_back(Level{at, {}, 0, {}});
        return true;
    }

    bool Close() {
        m_levels.pop_back();
        Completed();
        return true;
    }

    void Completed() {
        if (!m_levels.empty() && m_levels.back().container->is_array()) ++m_levels.back().index;
    }

    bool Refuse(const std::string& place, const std::string& what) {
        m_error = {Whole(place), what};
        return false;
    }

    std::string Pointer() const { return Pointer(m_levels.size()); }
    std::string Pointer(std::size_t levels) const {
        std::string at;
        for (std::size_t i = 0; i < levels; ++i) {
            const Level& l = m_levels[i];
            if (l.container->is_array()) {
                at += '/';
                at += std::to_string(l.index);
            } else if (!l.keys.empty()) {
                at = JsonPointerKey(at, l.key);
            }
        }
        return at;
    }

    static std::string Whole(const std::string& pointer) { return pointer.empty() ? "/" : pointer; }

    std::size_t m_maxNesting;
    json* m_root;
    json* m_slot = nullptr;
    std::vector<Level> m_levels;
    StrictJsonError m_error;
    std::size_t m_byte = 0;
};

}  // namespace

std::string JsonPointerKey(const std::string& at, const std::string& key) {
    std::string escaped;
    for (char c : key) {
        if (c == '~')
            escaped += "~0";
        else if (c == '/')
            escaped += "~1";
        else
            escaped += c;
    }
    return at + "/" + escaped;
}

StrictJsonError ParseStrictJson(const std::string& text, std::size_t maxNesting, json* out) {
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return {LineAndColumn(text, nul + 1), "a NUL byte, which JSON text never holds"};
    json document;
    StrictBuilder builder(maxNesting, &document);
    if (!json::sax_parse(text, &builder)) {
        StrictJsonError e = builder.Error();
        if (e.place.empty()) e.place = LineAndColumn(text, builder.Byte());
        return e;
    }
    *out = std::move(document);
    return {};
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
std::size_t Utf8Length(const std::string& text, std::size_t at, std::uint32_t* code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

}  // namespace

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char code[12];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (std::uint32_t value = 0; std::size_t length = Utf8Length(text, i, &value)) {
            if (value <= 0x9F) {
                // U+0080 to U+009F: the C1 controls, which some terminals obey.
                std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(value));
                out += code;
            } else {
                out.append(text, i, length);
            }
            i += length - 1;
        } else {
            // Not UTF-8: a terminal of another character set might take the
            // byte for a control.
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    return out;
}

}  // namespace sim
