// A strict JSON reader that keeps each value's source bytes, a streaming writer, and
// records that declare their fields once for both directions.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ravo::json {

// ---------------------------------------------------------------------------------
// Writer

class Writer {
public:
    struct Options {
        // Write <, > and & as \u003c, \u003e, \u0026 (the wire records do; the log
        // does not).
        bool escape_html = true;
        // Indentation per level; empty writes compact JSON.
        std::string_view indent = {};
    };
    explicit Writer(std::string& out) : out_(out) {}
    Writer(std::string& out, Options opt) : out_(out), opt_(opt) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void int64(std::int64_t v);
    void uint64(std::uint64_t v);
    // Shortest form that reads back the same; no exponent from 1e-6 up to 1e21.
    // NaN and infinities cannot be written: they mark the writer failed.
    void float64(double v);
    void boolean(bool v);
    void null();
    void time(const Time& t);
    // One JSON value given as text, written compacted. Text that is not exactly one
    // valid JSON value marks the writer failed.
    void raw(std::string_view text);

    // False once something could not be written; the output is then not valid JSON.
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

private:
    void before_value();
    void newline();
    std::string& out_;
    Options opt_{};
    // One entry per open object/array: whether it already holds an element.
    std::vector<bool> stack_;
    bool after_key_ = false;
    bool ok_ = true;
};

// Appends `s` as a JSON string (with quotes).
void append_string(std::string& out, std::string_view s, bool escape_html = true);

// ---------------------------------------------------------------------------------
// Reader

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Document;

// A value inside a parsed Document. Cheap to copy; valid while the Document lives.
class Value {
public:
    Kind kind() const;
    // The exact source bytes of this value.
    std::string_view raw() const;
    bool boolean() const;  // for Kind::Bool
    // A string's decoded text: escapes resolved, invalid UTF-8 as U+FFFD.
    std::string str() const;
    // Numbers: an integer literal that fits, or an error naming the problem.
    Result<std::int64_t> int64() const;
    Result<double> float64() const;

    // Object members in source order; arrays' elements in order.
    size_t size() const;  // number of members or elements
    Value element(size_t i) const;
    std::string_view member_key_raw(size_t i) const;  // the key with its quotes
    std::string member_key(size_t i) const;
    // The same text, without a copy when the key has nothing to decode; otherwise it is
    // decoded into `scratch`, which the answer then views.
    std::string_view member_key(size_t i, std::string& scratch) const;
    Value member_value(size_t i) const;

private:
    friend class Document;
    Value(const Document* d, std::uint32_t n) : doc_(d), node_(n) {}
    const Document* doc_;
    std::uint32_t node_;
};

class Document {
public:
    struct Options {
        // Reading stops after the first value; what follows is not looked at.
        bool allow_trailing = false;
        unsigned max_depth = 512;
    };
    // The text must outlive the Document.
    static Result<Document> parse(std::string_view text, Options opt);
    static Result<Document> parse(std::string_view text) { return parse(text, Options{}); }
    Value root() const { return Value(this, 0); }

private:
    friend class Value;
    friend class Parser;
    struct Node {
        Kind kind;
        bool flag;                // Bool: its value; String: holds escapes or non-ASCII
        bool key_flag;            // the same for its key, as a member of an object
        std::uint32_t begin;      // source span of the value
        std::uint32_t end;
        std::uint32_t key_begin;  // for members of an object: span of the key (with quotes)
        std::uint32_t key_end;
        std::uint32_t first;      // containers: offset of their children in `children_`
        std::uint32_t count;      // containers: number of children
    };
    std::string_view text_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> children_;
};

// Checks that `text` is exactly one JSON value.
bool valid(std::string_view text);
// Decodes the body of a JSON string literal (without quotes).
std::string unescape(std::string_view body);

// ---------------------------------------------------------------------------------
// Records

// An undecoded JSON value: the bytes as received; written compacted.
struct Raw {
    std::string bytes;
    bool empty() const { return bytes.empty(); }
    bool operator==(const Raw&) const = default;
};

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    bool omit_empty;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member, false};
}
template <class T, class M>
constexpr Field<T, M> omitempty(std::string_view key, M T::*member) {
    return {key, member, true};
}

// A record type declares `static constexpr auto json_fields()` returning a tuple of
// fields, in the order they are written.
template <class T>
concept Record = requires { T::json_fields(); };

struct DecodeOptions {
    // Match keys without regard to case when no key matches exactly.
    bool fold_case = false;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V>
struct is_map<std::map<std::string, V>> : std::true_type {};

template <class M>
bool is_empty(const M& v) {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Raw> || is_vector<M>::value ||
                  is_map<M>::value) {
        return v.empty();
    } else if constexpr (std::is_same_v<M, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<M>) {
        return v == M{};
    } else if constexpr (is_optional<M>::value) {
        return !v.has_value();
    } else {
        return false;  // records and times are never empty
    }
}

Error type_error(Kind got, std::string_view want, std::string_view key);
std::string_view kind_name(Kind k);
bool key_equal_fold(std::string_view a, std::string_view b);
}  // namespace detail

template <class M>
void encode_value(Writer& w, const M& v);

template <Record T>
void encode(Writer& w, const T& rec) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& v = rec.*(f.member);
                    if (f.omit_empty && detail::is_empty(v)) return;
                    w.key(f.key);
                    encode_value(w, v);
                }(),
                ...);
        },
        T::json_fields());
    w.end_object();
}

template <class M>
void encode_value(Writer& w, const M& v) {
    if constexpr (std::is_same_v<M, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<M, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
        w.int64(v);
    } else if constexpr (std::is_integral_v<M>) {
        w.uint64(v);
    } else if constexpr (std::is_floating_point_v<M>) {
        w.float64(v);
    } else if constexpr (std::is_same_v<M, Time>) {
        w.time(v);
    } else if constexpr (std::is_same_v<M, Raw>) {
        if (v.empty()) {
            w.null();
        } else {
            w.raw(v.bytes);
        }
    } else if constexpr (detail::is_optional<M>::value) {
        if (v) {
            encode_value(w, *v);
        } else {
            w.null();
        }
    } else if constexpr (detail::is_vector<M>::value) {
        w.begin_array();
        for (const auto& e : v) encode_value(w, e);
        w.end_array();
    } else if constexpr (detail::is_map<M>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            encode_value(w, e);
        }
        w.end_object();
    } else {
        encode(w, v);
    }
}

// Compact JSON of a record (or any encodable value); nullopt when it cannot be
// written (a NaN, a raw field that is not JSON).
template <class T>
std::optional<std::string> to_json(const T& v, Writer::Options opt = {}) {
    std::string out;
    Writer w(out, opt);
    encode_value(w, v);
    if (!w.ok()) return std::nullopt;
    return out;
}

template <class M>
Status decode_value(const Value& in, M& out, const DecodeOptions& opt, std::string_view key);

template <Record T>
Status decode_record(const Value& in, T& out, const DecodeOptions& opt) {
    if (in.kind() == Kind::Null) return {};
    if (in.kind() != Kind::Object) return fail(detail::type_error(in.kind(), "object", ""));
    constexpr auto fields = T::json_fields();
    const size_t n = in.size();
    std::string scratch;
    for (size_t i = 0; i < n; ++i) {
        const std::string_view key = in.member_key(i, scratch);
        Value v = in.member_value(i);
        Status st;
        bool matched = false;
        std::apply(
            [&](const auto&... f) {
                ((!matched && f.key == key ? (matched = true, st = decode_value(v, out.*(f.member), opt, f.key), 0)
                                           : 0),
                 ...);
                if (!matched && opt.fold_case) {
                    ((!matched && detail::key_equal_fold(f.key, key)
                          ? (matched = true, st = decode_value(v, out.*(f.member), opt, f.key), 0)
                          : 0),
                     ...);
                }
            },
            fields);
        if (!st) return st;
    }
    return {};
}

template <class M>
Status decode_value(const Value& in, M& out, const DecodeOptions& opt, std::string_view key) {
    const Kind k = in.kind();
    if constexpr (std::is_same_v<M, Raw>) {
        out.bytes.assign(in.raw());
        return {};
    } else if constexpr (detail::is_optional<M>::value) {
        if (k == Kind::Null) {
            out.reset();
            return {};
        }
        typename M::value_type v{};
        auto st = decode_value(in, v, opt, key);
        if (!st) return st;
        out = std::move(v);
        return {};
    } else {
        if (k == Kind::Null) return {};  // null leaves the field as it was
        if constexpr (std::is_same_v<M, std::string>) {
            if (k != Kind::String) return fail(detail::type_error(k, "string", key));
            out = in.str();
        } else if constexpr (std::is_same_v<M, bool>) {
            if (k != Kind::Bool) return fail(detail::type_error(k, "bool", key));
            out = in.boolean();
        } else if constexpr (std::is_integral_v<M>) {
            if (k != Kind::Number) return fail(detail::type_error(k, "number", key));
            auto v = in.int64();
            if (!v) return fail(v.error());
            if (*v < static_cast<std::int64_t>(std::numeric_limits<M>::min()) ||
                (*v > 0 && static_cast<std::uint64_t>(*v) > static_cast<std::uint64_t>(std::numeric_limits<M>::max()))) {
                return fail("json: number " + std::string(in.raw()) + " out of range");
            }
            out = static_cast<M>(*v);
        } else if constexpr (std::is_floating_point_v<M>) {
            if (k != Kind::Number) return fail(detail::type_error(k, "number", key));
            auto v = in.float64();
            if (!v) return fail(v.error());
            out = static_cast<M>(*v);
        } else if constexpr (std::is_same_v<M, Time>) {
            if (k != Kind::String) return fail(detail::type_error(k, "time", key));
            auto t = parse_rfc3339(in.str());
            if (!t) return fail("parsing time " + std::string(in.raw()) + " as RFC 3339: invalid");
            out = *t;
        } else if constexpr (detail::is_vector<M>::value) {
            if (k != Kind::Array) return fail(detail::type_error(k, "array", key));
            M v;
            v.resize(in.size());
            for (size_t i = 0; i < v.size(); ++i) {
                auto st = decode_value(in.element(i), v[i], opt, key);
                if (!st) return st;
            }
            out = std::move(v);
        } else if constexpr (detail::is_map<M>::value) {
            if (k != Kind::Object) return fail(detail::type_error(k, "object", key));
            for (size_t i = 0; i < in.size(); ++i) {
                typename M::mapped_type e{};
                auto st = decode_value(in.member_value(i), e, opt, key);
                if (!st) return st;
                out[in.member_key(i)] = std::move(e);
            }
        } else {
            return decode_record(in, out, opt);
        }
        return {};
    }
}

// Parses `text` as one JSON value and decodes it into a fresh T.
template <class T>
Result<T> from_json(std::string_view text, const DecodeOptions& opt = {}, Document::Options popt = {}) {
    auto doc = Document::parse(text, popt);
    if (!doc) return fail(doc.error());
    T out{};
    auto st = decode_value(doc->root(), out, opt, "");
    if (!st) return fail(st.error());
    return out;
}

}  // namespace ravo::json
