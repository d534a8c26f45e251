/*
 * Writes JSON text piece by piece and reads JSON into a flat tree. Parser goes over the text once
 * and records each value as a node of offsets and flags; the children of a container become one
 * run of node numbers in a shared list. Strings and numbers are decoded later, when a Value, which
 * refers to one node, is asked for them. Writer keeps one flag per open container to place commas
 * and line breaks, and after a value it cannot write it puts null and clears `ok_`. Both sides use
 * the same UTF-8 decoder.
 */
#include "base/json.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ravo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; answers the code point and its length, or
// (-1, 1) for a byte that does not start a valid sequence (overlong forms, surrogates
// and values above U+10FFFF included).
std::pair<std::int32_t, size_t> decode_utf8(std::string_view s, size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. For the
    // bytes C3 A9 the parts are 3 and 0x29, so the result is (3 << 6) | 0x29 = 0xE9 with length 2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 < 0) return {-1, 1};
        return {((b0 & 0x1F) << 6) | c1, 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 < 0 || c2 < 0) return {-1, 1};
        std::int32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
        return {cp, 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
        std::int32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
        if (cp < 0x10000 || cp > 0x10FFFF) return {-1, 1};
        return {cp, 4};
    }
    return {-1, 1};
}

// Appends the shortest UTF-8 form, six bits to each byte after the first: 0x20AC becomes E2 82 AC.
// Surrogates are not checked for here; unescape passes 0xFFFD in place of an unpaired half.
void append_utf8(std::string& out, std::int32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs four hex digits from s[i] on. Too few characters or a wrong digit give -1, which cannot be
// mistaken for a result, as those run from 0 to 0xFFFF.
int read_hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hex_value(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that a string may hold as they are; everything else takes the slow path.
struct SafeTable {
    bool plain[256];
    bool html[256];
    constexpr SafeTable() : plain(), html() {
        for (int c = 0x20; c < 0x80; ++c) {
            plain[c] = c != '"' && c != '\\';
            html[c] = plain[c] && c != '<' && c != '>' && c != '&';
        }
    }
};
constexpr SafeTable kSafe;

}  // namespace

// ---------------------------------------------------------------------------------
// Writer

void append_string(std::string& out, std::string_view s, bool escape_html) {
    const bool* safe = escape_html ? kSafe.html : kSafe.plain;
    out += '"';
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (safe[b]) {
                ++i;
                continue;
            }
            out.append(s.data() + start, i - start);
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        auto [cp, len] = decode_utf8(s, i);
        // Each bad byte gives one replacement character and the scan resumes at the next byte, so
        // a sequence cut short can give several.
        if (cp < 0) {
            out.append(s.data() + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // Legal in a JSON string but line ends in older JavaScript, so both are escaped whatever
        // `escape_html` says.
        if (cp == 0x2028 || cp == 0x2029) {
            out.append(s.data() + start, i - start);
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += len;
            start = i;
            continue;
        }
        i += len;
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

// Indents by the containers still open. The end functions pop before they call this, so that the
// closing bracket lines up with the line that opened it.
void Writer::newline() {
    out_ += '\n';
    for (size_t d = 0; d < stack_.size(); ++d) out_ += opt_.indent;
}

// Runs before each value and each key. After a key the comma and line break are already written,
// so the value adds nothing. Otherwise the top flag tells whether the container holds something
// yet: in [1,2] the 1 finds false and sets it, and the 2 finds true and writes the comma.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    if (stack_.back()) out_ += ',';
    stack_.back() = true;
    if (!opt_.indent.empty()) newline();
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back(false);
}

void Writer::end_object() {
    // Needs an open container, since back() on an empty stack is undefined. For an empty object
    // `had` is false, so it is written as {} even with indentation.
    bool had = stack_.back();
    stack_.pop_back();
    if (had && !opt_.indent.empty()) newline();
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back(false);
}

void Writer::end_array() {
    bool had = stack_.back();
    stack_.pop_back();
    if (had && !opt_.indent.empty()) newline();
    out_ += ']';
}

void Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k, opt_.escape_html);
    out_ += ':';
    if (!opt_.indent.empty()) out_ += ' ';
    // The next call has to write this key's value: it finds the flag, clears it and leaves out the
    // comma.
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s, opt_.escape_html);
}

void Writer::int64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::uint64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::float64(double v) {
    before_value();
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity. The null keeps the text well formed, and `ok_` records that
        // a value was lost.
        ok_ = false;
        out_ += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(v);
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // Sizes from 1e-6 to just below 1e21 get no exponent: 1e20 is a 1 with twenty zeros, 1e21 is
    // 1e+21. Zero is tested apart so that it takes the plain form.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        size_t n = static_cast<size_t>(r.ptr - buf);
        // One exponent digit where one suffices: 1e-07 becomes 1e-7.
        if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
            // In 1e-07 `n` is 5: the 7 moves over the 0 and `n` drops to 4. An exponent such as
            // e-10 has no 0 in that place and stays.
            buf[n - 2] = buf[n - 1];
            --n;
        }
        out_.append(buf, n);
    } else {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        out_.append(buf, r.ptr);
    }
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::time(const Time& t) {
    before_value();
    out_ += '"';
    append_rfc3339_nano(out_, t);
    out_ += '"';
}

void Writer::raw(std::string_view text) {
    before_value();
    // The copy loop depends on this check: it looks for closing quotes and steps over escapes
    // without testing for the end of the text. The separator is already written, so the null
    // stands where the value would have been.
    if (!valid(text)) {
        ok_ = false;
        out_ += "null";
        return;
    }
    // Copy without insignificant white space; strings get the same escaping of <, >,
    // & and the line separators as any other string written here.
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (is_ws(c)) {
            ++i;
            continue;
        }
        if (c != '"') {
            out_ += c;
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t start = i;
        while (text[j] != '"') {
            if (text[j] == '\\') {
                // Passes the backslash together with the character after it, so an escaped quote
                // does not end the string.
                j += 2;
                continue;
            }
            auto b = static_cast<unsigned char>(text[j]);
            if (opt_.escape_html && (b == '<' || b == '>' || b == '&')) {
                out_.append(text.data() + start, j - start);
                out_ += "\\u00";
                out_ += kHex[b >> 4];
                out_ += kHex[b & 0xF];
                start = ++j;
                continue;
            }
            if (b == 0xE2 && j + 2 < text.size() && static_cast<unsigned char>(text[j + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[j + 2]) == 0xA8 || static_cast<unsigned char>(text[j + 2]) == 0xA9)) {
                out_.append(text.data() + start, j - start);
                out_ += static_cast<unsigned char>(text[j + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                j += 3;
                start = j;
                continue;
            }
            ++j;
        }
        out_.append(text.data() + start, j + 1 - start);
        i = j + 1;
    }
}

// ---------------------------------------------------------------------------------
// Reader

class Parser {
public:
    Parser(std::string_view text, Document& doc, unsigned max_depth)
        : s_(text), doc_(doc), max_depth_(max_depth) {
        scratch_.reserve(64);  // enough for most objects without regrowing
    }

    Status run(bool allow_trailing) {
        skip_ws();
        if (!value(0)) return fail(std::move(err_));
        if (!allow_trailing) {
            skip_ws();
            if (pos_ != s_.size()) {
                error("invalid character after top-level value");
                return fail(std::move(err_));
            }
        }
        return {};
    }

private:
    // Notes what went wrong where; the scan then unwinds with false. Plain truth values
    // rather than an error value at every step keep the scan cheap.
    bool error(std::string_view what) {
        // At the end of the text `what` is ignored, which is why callers that know they are there
        // pass an empty one.
        if (pos_ >= s_.size()) {
            err_ = "json: unexpected end of input";
        } else {
            err_ = "json: " + std::string(what) + " at offset " + std::to_string(pos_);
        }
        return false;
    }

    void skip_ws() {
        while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
    }

    // Callers keep the node's number rather than a reference, because adding nested nodes can move
    // the memory of nodes_. `end` is set by the caller once the value has been scanned.
    std::uint32_t add(Kind k) {
        Document::Node n{};
        n.kind = k;
        n.begin = static_cast<std::uint32_t>(pos_);
        doc_.nodes_.push_back(n);
        return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
    }

    // Expects white space to be skipped already. On success the first node added is the value
    // itself, ahead of those nested in it; container() relies on this to find its child.
    bool value(unsigned depth) {
        if (pos_ >= s_.size()) return error("");
        char c = s_[pos_];
        switch (c) {
            case '{': return container(depth, true);
            case '[': return container(depth, false);
            case '"': {
                auto n = add(Kind::String);
                bool special = false;
                if (!string(special)) return false;
                doc_.nodes_[n].flag = special;
                doc_.nodes_[n].end = static_cast<std::uint32_t>(pos_);
                return true;
            }
            case 't': return literal("true", Kind::Bool, true);
            case 'f': return literal("false", Kind::Bool, false);
            case 'n': return literal("null", Kind::Null, false);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                return error("invalid character");
        }
    }

    bool literal(std::string_view word, Kind k, bool flag) {
        if (s_.substr(pos_, word.size()) != word) return error("invalid literal");
        auto n = add(k);
        pos_ += word.size();
        doc_.nodes_[n].flag = flag;
        doc_.nodes_[n].end = static_cast<std::uint32_t>(pos_);
        return true;
    }

    bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

    // Checks the grammar and records the span; int64() and float64() convert it later. A leading 0
    // stands alone: in 012 the number ends after the 0, and the 1 is left for the caller to judge.
    bool number() {
        auto n = add(Kind::Number);
        if (s_[pos_] == '-') ++pos_;
        if (!digit()) return error("invalid number");
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digit()) return error("invalid number");
            while (digit()) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digit()) return error("invalid number");
            while (digit()) ++pos_;
        }
        doc_.nodes_[n].end = static_cast<std::uint32_t>(pos_);
        return true;
    }

    // Scans a string literal; `special` tells whether it needs decoding.
    bool string(bool& special) {
        // Steps over the opening quote, which both callers have tested for. skip_plain takes the
        // long runs; the code after it handles the byte it stopped at, and goes byte by byte when
        // fewer than eight remain.
        ++pos_;
        for (;;) {
            skip_plain(special);
            if (pos_ >= s_.size()) return error("");
            auto b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                ++pos_;
                return true;
            }
            if (b < 0x20) return error("invalid character in string");
            if (b == '\\') {
                special = true;
                ++pos_;
                if (pos_ >= s_.size()) return error("");
                char e = s_[pos_];
                if (e == 'u') {
                    // Only the digits are checked; whether surrogate halves pair up is settled in
                    // unescape. The 5 below covers the u and its four digits.
                    if (read_hex4(s_, pos_ + 1) < 0) return error("invalid escape in string");
                    pos_ += 5;
                    continue;
                }
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                    return error("invalid escape in string");
                }
                ++pos_;
                continue;
            }
            // High bytes are accepted unchecked; the flag sends the string through unescape, which
            // replaces invalid UTF-8.
            if (b >= 0x80) special = true;
            ++pos_;
        }
    }

    // Skips, eight bytes at a time, bytes a string holds as they are: everything but
    // '"', '\\' and control characters. Stops at or before the first such byte.
    void skip_plain(bool& special) {
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        const char* p = s_.data();
        while (pos_ + 8 <= s_.size()) {
            std::uint64_t w;
            std::memcpy(&w, p + pos_, 8);
            // A byte's high bit is set in `stop` where it is below 0x20, '"' or '\\'. Bytes
            // of 0x80 and above are not flagged. Borrows can flag bytes after a flagged
            // one only, so the first flag is exact.
            auto zero = [&](std::uint64_t v) { return (v - ones) & ~v; };
            // The XOR turns each byte that matches into zero, and subtracting one from a zero byte
            // borrows into its high bit. Subtracting 0x20 does the same for control characters,
            // and `& ~w` leaves out bytes whose high bit was set before.
            std::uint64_t stop = (zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w)) & highs;
            if (stop == 0) {
                if (w & highs) special = true;
                pos_ += 8;
                continue;
            }
            // Memory order is byte order only on little-endian machines; elsewhere the
            // byte-wise loop takes over at once.
            if constexpr (std::endian::native == std::endian::little) {
                // With abc" in the first four bytes the lowest flag is bit 31, so `n` is 31 / 8 =
                // 3 and pos_ lands on the quote. The mask then covers the low 24 bits, so a high
                // byte behind the quote does not mark this string.
                const int n = std::countr_zero(stop) / 8;
                if (w & highs & ((std::uint64_t{1} << (8 * n)) - 1)) special = true;
                pos_ += static_cast<size_t>(n);
            }
            return;
        }
    }

    bool container(unsigned depth, bool object) {
        // `depth` counts the containers already open: a limit of 1 takes [] and refuses [[]]. This
        // bounds the recursion and with it the use of the call stack.
        if (depth >= max_depth_) return error("nesting too deep");
        auto n = add(object ? Kind::Object : Kind::Array);
        ++pos_;
        // scratch_ is one stack for all open containers: entries from `mark` on are this one's
        // children, those below belong to its parents. Cutting back to `mark` at the end gives the
        // parent its list unchanged.
        const size_t mark = scratch_.size();
        skip_ws();
        const char close = object ? '}' : ']';
        if (pos_ < s_.size() && s_[pos_] == close) {
            ++pos_;
        } else {
            // After a comma the loop needs another member, so a trailing comma fails: {"a":1,}
            // lacks a key, and in [1,] the bracket starts no value.
            for (;;) {
                size_t key_begin = 0, key_end = 0;
                bool special = false;
                if (object) {
                    if (pos_ >= s_.size() || s_[pos_] != '"') return error("expected object key");
                    key_begin = pos_;
                    if (!string(special)) return false;
                    key_end = pos_;
                    skip_ws();
                    if (pos_ >= s_.size() || s_[pos_] != ':') return error("expected ':' after object key");
                    ++pos_;
                    skip_ws();
                }
                // The number the child is going to get. Its key span can be stored only after
                // value() has created the node; for an array element it is 0 to 0.
                auto child = static_cast<std::uint32_t>(doc_.nodes_.size());
                if (!value(depth + 1)) return false;
                doc_.nodes_[child].key_begin = static_cast<std::uint32_t>(key_begin);
                doc_.nodes_[child].key_end = static_cast<std::uint32_t>(key_end);
                doc_.nodes_[child].key_flag = special;
                scratch_.push_back(child);
                skip_ws();
                if (pos_ >= s_.size()) return error("");
                if (s_[pos_] == ',') {
                    ++pos_;
                    skip_ws();
                    continue;
                }
                if (s_[pos_] == close) {
                    ++pos_;
                    break;
                }
                return error(object ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
        // Taken only now, since nodes_ can move while children are added. In [1,[2,3],4] the outer
        // array is node 0 with the children 1, 2 and 5, and the inner one is node 2 with 3 and 4.
        // The inner closes first, so children_ becomes 3 4 1 2 5: `first` 0 and `count` 2 for the
        // inner, `first` 2 and `count` 3 for the outer.
        auto& node = doc_.nodes_[n];
        node.first = static_cast<std::uint32_t>(doc_.children_.size());
        node.count = static_cast<std::uint32_t>(scratch_.size() - mark);
        node.end = static_cast<std::uint32_t>(pos_);
        doc_.children_.insert(doc_.children_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(mark),
                              scratch_.end());
        scratch_.resize(mark);
        return true;
    }

    std::string_view s_;
    Document& doc_;
    unsigned max_depth_;
    size_t pos_ = 0;
    std::vector<std::uint32_t> scratch_;
    std::string err_;
};

Result<Document> Document::parse(std::string_view text, Options opt) {
    // Offsets and node numbers are kept in 32 bits; below this size they all fit, the end offset
    // included.
    if (text.size() >= 0xFFFFFFFFu) return fail("json: document too large");
    Document doc;
    doc.text_ = text;
    // Every value but the root is some container's child.
    doc.nodes_.reserve(16 + text.size() / 16);
    doc.children_.reserve(16 + text.size() / 16);
    Parser p(text, doc, opt.max_depth);
    auto st = p.run(opt.allow_trailing);
    if (!st) return fail(st.error());
    return doc;
}

// Uses the default options, so a text nested deeper than their max_depth counts as invalid.
bool valid(std::string_view text) { return Document::parse(text).has_value(); }

std::string unescape(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
        auto b = static_cast<unsigned char>(body[i]);
        if (b == '\\' && i + 1 < body.size()) {
            char e = body[i + 1];
            i += 2;
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    int cp = read_hex4(body, i);
                    if (cp < 0) {
                        append_utf8(out, 0xFFFD);
                        break;
                    }
                    i += 4;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        // A high surrogate needs its low half right after it.
                        int lo = -1;
                        if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') lo = read_hex4(body, i + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            i += 6;
                            append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                        } else {
                            append_utf8(out, 0xFFFD);
                        }
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        append_utf8(out, 0xFFFD);
                    } else {
                        append_utf8(out, cp);
                    }
                    break;
                }
                default: out += e;  // \" \\ \/
            }
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        auto [cp, len] = decode_utf8(body, i);
        if (cp < 0) {
            append_utf8(out, 0xFFFD);
            ++i;
        } else {
            out.append(body.substr(i, len));
            i += len;
        }
    }
    return out;
}

Kind Value::kind() const { return doc_->nodes_[node_].kind; }

std::string_view Value::raw() const {
    const auto& n = doc_->nodes_[node_];
    return doc_->text_.substr(n.begin, n.end - n.begin);
}

// Has a meaning for Kind::Bool only; for a string the same flag says that it needs decoding.
bool Value::boolean() const { return doc_->nodes_[node_].flag; }

std::string Value::str() const {
    const auto& n = doc_->nodes_[node_];
    if (n.kind != Kind::String) return {};
    // The span includes both quotes, hence one byte on at the start and two off the length.
    std::string_view body = doc_->text_.substr(n.begin + 1, n.end - n.begin - 2);
    if (!n.flag) return std::string(body);
    return unescape(body);
}

Result<std::int64_t> Value::int64() const {
    std::string_view r = raw();
    std::int64_t v = 0;
    // from_chars stops at the first character that cannot continue an integer, so 1.0 and 1e3 are
    // errors although their values are whole.
    auto res = std::from_chars(r.data(), r.data() + r.size(), v);
    if (res.ec == std::errc::result_out_of_range) return fail("json: number " + std::string(r) + " out of range");
    if (res.ec != std::errc() || res.ptr != r.data() + r.size()) {
        return fail("json: cannot decode number " + std::string(r) + " into an integer");
    }
    return v;
}

Result<double> Value::float64() const {
    std::string_view r = raw();
    double v = 0;
    auto res = std::from_chars(r.data(), r.data() + r.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small to hold reads as zero; too large is an error.
        std::string copy(r);
        errno = 0;
        // from_chars reports too large and too small alike; strtod tells them apart: 1e400 gives
        // infinity and fails, 1e-400 gives 0. It needs a terminating NUL, hence the copy.
        v = std::strtod(copy.c_str(), nullptr);
        if (std::fabs(v) > 1) return fail("json: number " + copy + " out of range");
        return v;
    }
    if (res.ec != std::errc() || res.ptr != r.data() + r.size()) return fail("json: invalid number " + std::string(r));
    return v;
}

size_t Value::size() const { return doc_->nodes_[node_].count; }

// Needs `i` below size(), which is not checked; the same holds for the member functions below.
Value Value::element(size_t i) const { return Value(doc_, doc_->children_[doc_->nodes_[node_].first + i]); }

// For objects only: an array element has an empty key span, while both member_key functions count
// on the two quotes.
std::string_view Value::member_key_raw(size_t i) const {
    const auto& c = doc_->nodes_[doc_->children_[doc_->nodes_[node_].first + i]];
    return doc_->text_.substr(c.key_begin, c.key_end - c.key_begin);
}

std::string Value::member_key(size_t i) const {
    std::string_view k = member_key_raw(i);
    std::string_view body = k.substr(1, k.size() - 2);
    for (char c : body) {
        if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return unescape(body);
    }
    return std::string(body);
}

// A plain key costs no copy: the view points into the text. A decoded one points into `scratch`
// and holds only until that string changes, for instance in the next call that is given it.
std::string_view Value::member_key(size_t i, std::string& scratch) const {
    const auto& c = doc_->nodes_[doc_->children_[doc_->nodes_[node_].first + i]];
    std::string_view body = doc_->text_.substr(c.key_begin + 1, c.key_end - c.key_begin - 2);
    if (!c.key_flag) return body;
    scratch = unescape(body);
    return scratch;
}

Value Value::member_value(size_t i) const { return element(i); }

namespace detail {

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

// Gives texts such as: json: cannot decode string into field "age" of type int64. An empty key
// gives the form without a field.
Error type_error(Kind got, std::string_view want, std::string_view key) {
    std::string msg = "json: cannot decode ";
    msg += kind_name(got);
    if (!key.empty()) {
        msg += " into field \"";
        msg += key;
        msg += "\" of type ";
    } else {
        msg += " into value of type ";
    }
    msg += want;
    return Error(std::move(msg));
}

// Folds A to Z only, whatever the locale: UserID equals userid, while bytes from 0x80 up have to
// match exactly. This folding keeps the length, so unequal sizes settle it at once.
bool key_equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail

}  // namespace ravo::json
