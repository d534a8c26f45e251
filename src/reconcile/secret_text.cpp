#include "reconcile/secret_text.h"

#include <algorithm>

namespace ravo::reconcile {
namespace {

constexpr std::string_view kHidden = "***";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kEllipsis = "\u2026";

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

void append_hex(std::string& out, std::string_view prefix, std::uint32_t v, int digits) {
    out += prefix;
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 15];
}

struct JsonStyle {
    bool html = true;      // < > & as \u003c \u003e \u0026, as Go's encoder does by default
    bool short_bf = false;  // \b and \f, as Go writes them since 1.22
};

std::string go_json(std::string_view s, JsonStyle style) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = rune_at(s, i);
        if (!r.valid) {
            out += "\\ufffd";
        } else if (r.cp == 0x2028 || r.cp == 0x2029) {
            append_hex(out, "\\u", r.cp, 4);
        } else if (r.cp >= 0x80) {
            out.append(s.substr(i, r.len));
        } else {
            const char c = static_cast<char>(r.cp);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (style.short_bf && c == '\b') {
                out += "\\b";
            } else if (style.short_bf && c == '\f') {
                out += "\\f";
            } else if (r.cp < 0x20 || (style.html && (c == '<' || c == '>' || c == '&'))) {
                append_hex(out, "\\u", r.cp, 4);
            } else {
                out += c;
            }
        }
        i += r.len;
    }
    return out;
}

// What Go's strconv.IsPrint refuses beyond ASCII, near enough: C1 controls, the spaces
// other than ' ', format characters and private use.
bool go_printable(char32_t c) {
    return !((c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
             (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
             (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xE0000);
}

// Go's %q without its quotes, as the daemon's errors carry a value ("exec: %q").
std::string go_quoted(std::string_view s) {
    static constexpr std::string_view kShort = "abtnvfr";  // escapes of 7 to 13
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const Rune r = rune_at(s, i);
        if (!r.valid) {
            append_hex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
        } else if (r.cp == '"' || r.cp == '\\') {
            out += '\\';
            out += static_cast<char>(r.cp);
        } else if (r.cp >= 7 && r.cp <= 13) {
            out += '\\';
            out += kShort[r.cp - 7];
        } else if (r.cp < 0x20 || r.cp == 0x7F) {
            append_hex(out, "\\x", r.cp, 2);
        } else if (r.cp >= 0x80 && !go_printable(r.cp)) {
            if (r.cp < 0x10000) {
                append_hex(out, "\\u", r.cp, 4);
            } else {
                append_hex(out, "\\U", r.cp, 8);
            }
        } else {
            out.append(s.substr(i, r.len));
        }
        i += r.len;
    }
    return out;
}

// The end of what a table cell shows of piece[i..] from text[q], or npos: a tab as one
// to eight spaces, and the cell may be cut after at least one character (" ..." in
// docker-compose 1.29's table, "…" in the `docker` program's).
std::size_t cell_end(std::string_view text, std::size_t q, std::string_view piece, std::size_t i) {
    while (i < piece.size()) {
        if (piece[i] == '\t' && !(q < text.size() && text[q] == '\t')) {
            std::size_t n = 0;
            while (n < 8 && q + n < text.size() && text[q + n] == ' ') ++n;
            for (; n > 0; --n) {
                if (auto end = cell_end(text, q + n, piece, i + 1); end != std::string_view::npos) return end;
            }
            break;
        }
        if (q >= text.size() || text[q] != piece[i]) break;
        ++q;
        ++i;
    }
    const std::string_view rest = text.substr(q);
    if (i == piece.size() || (i > 0 && (rest.starts_with(" ...") || rest.starts_with(kEllipsis)))) return q;
    return std::string_view::npos;
}

void mark(std::vector<char>& hidden, std::size_t from, std::size_t to) {
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(from), hidden.begin() + static_cast<std::ptrdiff_t>(to), 1);
}

}  // namespace

std::string env_value(std::string_view v) {
    if (plain_env(v)) return std::string(v);
    if (v.find('$') == std::string_view::npos) return double_quoted(v, false);
    if (single_quotable(v)) return single_quoted(v);
    return double_quoted(v, true);
}

std::vector<std::string> secret_forms(std::string_view secret) {
    std::string older_env;
    for (char c : secret) older_env += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::string env = env_value(secret);
    if (env != secret) env = env.substr(1, env.size() - 2);  // what the quotes hold
    std::vector<std::string> forms{std::string(secret),
                                   go_json(secret, {}),
                                   go_json(secret, {.html = true, .short_bf = true}),
                                   go_json(secret, {.html = false}),
                                   go_json(secret, {.html = false, .short_bf = true}),
                                   go_quoted(secret),
                                   // A quoted command line in JSON (the `docker` program's
                                   // listings quote the command, then encode the record).
                                   go_json(go_quoted(secret), {}),
                                   go_json(go_quoted(secret), {.html = false}),
                                   std::move(older_env),
                                   std::move(env)};
    std::vector<std::string> out;
    for (auto& f : forms) {
        if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
    }
    return out;
}

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets, Shown shown) {
    // Every place is marked first and replaced after, so that secrets overlapping in the
    // text, or one holding another, are hidden whole.
    std::vector<char> hidden(text.size(), 0);
    for (const auto& secret : secrets) {
        const auto forms = secret_forms(secret);
        for (const auto& form : forms) {
            for (auto at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
                mark(hidden, at, at + form.size());
            }
        }
        if (shown != Shown::table) continue;
        // A cell shows each line of a raw value on a line of its own; short lines of a
        // longer value (a closing brace) would hide too much that is not secret.
        std::vector<std::string_view> pieces;
        const bool lines = secret.find('\n') != std::string::npos;
        for (std::size_t b = 0; b <= secret.size();) {
            const std::size_t e = std::min(secret.find('\n', b), secret.size());
            const std::string_view piece = std::string_view(secret).substr(b, e - b);
            if (!piece.empty() && (!lines || piece.size() >= 4)) pieces.push_back(piece);
            b = e + 1;
        }
        pieces.insert(pieces.end(), forms.begin() + 1, forms.end());
        for (const auto piece : pieces) {
            for (std::size_t q = 0; q < text.size(); ++q) {
                if (auto end = cell_end(text, q, piece, 0); end != std::string_view::npos) mark(hidden, q, end);
            }
        }
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) {
            out += text[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += kHidden;
        }
    }
    return out;
}

}  // namespace ravo::reconcile
