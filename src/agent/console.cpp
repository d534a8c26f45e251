/*
 * Builds the strings shown at the console and prints nothing itself. The text of enrollment_link
 * is what render_qr draws, while enrollment_banner spells out the code and page, so both stay
 * readable when render_qr returns nullopt. The functions share no state and need no order of
 * calls.
 */
#include "agent/console.h"

#include <qrencode.h>

#include <memory>

#include "base/text.h"

namespace ravo::agent {
namespace {

constexpr int kQuiet = 4;
constexpr std::string_view kFull = "\xe2\x96\x88";   // U+2588 full block
constexpr std::string_view kUpper = "\xe2\x96\x80";  // U+2580 upper half block
constexpr std::string_view kLower = "\xe2\x96\x84";  // U+2584 lower half block

}  // namespace

std::optional<std::string> render_qr(std::string_view text) {
    std::string s(text);
    // Version 0 lets libqrencode pick the smallest symbol that fits, and the unique_ptr frees it
    // on every return path.
    std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
    if (!qr) return std::nullopt;
    const int width = qr->width;
    const int size = width + 2 * kQuiet;
    auto dark = [&](int row, int col) {
        int r = row - kQuiet, c = col - kQuiet;
        // Anything outside the symbol counts as light, which yields the quiet zone.
        if (r < 0 || c < 0 || r >= width || c >= width) return false;
        // Only the lowest bit holds the module's colour; libqrencode keeps other flags above it.
        return (qr->data[r * width + c] & 1) != 0;
    };
    std::string out;
    out.reserve(static_cast<size_t>(size * (size / 2 + 1) * 3 + size));
    int row = 0;
    for (; row + 1 < size; row += 2) {
        for (int col = 0; col < size; ++col) {
            bool up = dark(row, col), down = dark(row + 1, col);
            if (!up && !down) {
                out += kFull;
            } else if (up && down) {
                out += ' ';
            } else if (!up) {
                out += kUpper;
            } else {
                out += kLower;
            }
        }
        out += '\n';
    }
    // A symbol's width is odd, so one row is left over: width 21 gives size 29, which is 14 lines
    // of pairs and this last one, its lower half left blank.
    if (row < size) {
        for (int col = 0; col < size; ++col) {
            if (dark(row, col)) {
                out += ' ';
            } else {
                out += kUpper;
            }
        }
        out += '\n';
    }
    return out;
}

std::string clock_time(const Time& local) {
    std::int64_t secs = (local.unix_sec + local.offset_s) % 86400;
    // The remainder keeps the sign of a negative sum: -60 becomes 86340, shown as 11:59PM.
    if (secs < 0) secs += 86400;
    int hour = static_cast<int>(secs / 3600);
    int minute = static_cast<int>(secs / 60 % 60);
    int h12 = hour % 12 == 0 ? 12 : hour % 12;
    std::string out = std::to_string(h12) + ":";
    out += static_cast<char>('0' + minute / 10);
    out += static_cast<char>('0' + minute % 10);
    out += hour < 12 ? "AM" : "PM";
    return out;
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e) c = '?';
    }
    return out;
}

std::string enrollment_link(std::string_view portal_page, std::string_view code_upper) {
    return std::string(portal_page) + "?code=" +
           text::percent_encode(code_upper, [](char c) { return !text::unreserved(c); });
}

std::string enrollment_banner(std::string_view version, std::string_view hostname, std::string_view arch,
                              std::string_view code_upper, std::string_view portal_page) {
    std::string out = "\nRavolin agent ";
    out += version;
    out += " installed on ";
    out += hostname;
    out += " (";
    out += arch;
    out += ").\n\nPair this device:\n  Code: ";
    out += code_upper;
    out += "\n  ";
    out += portal_page;
    out += "\n\n";
    return out;
}

}  // namespace ravo::agent
