// Small text helpers shared by every folder: white space, ASCII case, percent-encoding.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace ravo::text {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

inline bool is_space(char c) { return kSpace.find(c) != std::string_view::npos; }

// `s` without white space at either end.
inline std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

inline char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
inline char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

inline std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper(c);
    return out;
}

// An error text from a library starts with a capital; ours are lower case throughout.
inline std::string lower_first(std::string s) {
    if (!s.empty()) s[0] = lower(s[0]);
    return s;
}

// `s` with every occurrence of `from` replaced by `to`, left to right, never rescanning
// what was put in.
inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Equal when compared without regard to ASCII case.
inline bool equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Letters, digits and - . _ ~: what a URL carries as it is anywhere.
inline bool unreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes (upper-case hexadecimal) every byte for which `encode` answers true.
template <class Pred>
std::string percent_encode(std::string_view s, Pred encode) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 16);
    for (char ch : s) {
        if (encode(ch)) {
            auto c = static_cast<unsigned char>(ch);
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Decodes every %XX of `s`; nothing for a "%" without two hexadecimal digits after it.
inline std::optional<std::string> percent_decode(std::string_view s) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = lower(c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = digit(s[i + 1]), lo = digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace ravo::text
