// Text for the person at the console: the enrollment banner and its QR code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ravo::agent {

// The QR code of `text` at error-correction level L, drawn with block characters two
// rows of modules a line, light modules drawn, with a quiet zone of four modules.
// Nullopt when the text cannot be encoded.
std::optional<std::string> render_qr(std::string_view text);

// The hour on a 12-hour clock without leading zero, minutes, and AM or PM: "9:05PM".
std::string clock_time(const Time& local);

// `text` with every byte that is not printable ASCII replaced by '?': text from the
// network cannot drive the terminal with control characters or escape sequences.
std::string printable(std::string_view text);

// The portal's enrollment link for a code: `portal_page` + "?code=" + the code with
// everything but letters, digits and - . _ ~ percent-encoded.
std::string enrollment_link(std::string_view portal_page, std::string_view code_upper);

// "\nRavolin agent ... installed on ...": the banner that shows a pairing code.
std::string enrollment_banner(std::string_view version, std::string_view hostname, std::string_view arch,
                              std::string_view code_upper, std::string_view portal_page);

}  // namespace ravo::agent
