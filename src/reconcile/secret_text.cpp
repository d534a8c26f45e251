#include "reconcile/secret_text.h"

namespace ravo::reconcile {
namespace {

struct Rune {
    char32_t cp = 0;
    std::size_t len = 1;
    bool valid = false;
};

// The UTF-8 character at `i`; an invalid byte is a rune of its own, not valid.
Rune rune_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1, true};
    std::size_t n = 0;
    char32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07;
    } else {
        return {};
    }
    if (i + n > s.size()) return {};
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, n, true};
}

// White space to either reader of ".env": Python's str.isspace or Go's unicode.IsSpace.
bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == ' ' || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Read back as it is, unquoted, by both readers: they trim white space at both ends, take
// white space and "#" as the start of a comment, a leading quote as quoting, and "$" as
// a variable (Compose v2); neither can hold a line break unquoted.
bool plain_env(std::string_view v) {
    if (v.find_first_of("\n\r$") != std::string_view::npos) return false;
    if (v.starts_with('\'') || v.starts_with('"')) return false;
    bool after_white = false;
    for (std::size_t i = 0; i < v.size();) {
        const Rune r = rune_at(v, i);
        const bool w = r.valid && white(r.cp);
        if ((w && (i == 0 || i + r.len == v.size())) || (v[i] == '#' && after_white)) return false;
        after_white = w;
        i += r.len;
    }
    return true;
}

// Single quotes carry a value to both readers when no backslash in it could be read as
// escaping a backslash or the closing quote (python-dotenv reads \\ as \, Compose v2
// keeps it), and it has no carriage return (Python reads it as a line feed).
bool single_quotable(std::string_view v) {
    if (v.find('\r') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && (i + 1 == v.size() || v[i + 1] == '\\' || v[i + 1] == '\'')) return false;
    }
    return true;
}

std::string double_quoted(std::string_view v, bool double_dollars) {
    std::string out = "\"";
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '$': out += double_dollars ? "$$" : "$"; break;
            default: out += c;
        }
    }
    return out + '"';
}

std::string single_quoted(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out += '\\';
        out += c;
    }
    return out + '\'';
}

}  // namespace

std::string env_value(std::string_view v) {
    if (plain_env(v)) return std::string(v);
    if (v.find('$') == std::string_view::npos) return double_quoted(v, false);
    if (single_quotable(v)) return single_quoted(v);
    return double_quoted(v, true);
}

}  // namespace ravo::reconcile
