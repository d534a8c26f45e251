// Secrets in the texts that Compose and the daemon print: every form in which they print a
// value, and the ".env" form that both Compose readers take back exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::reconcile {

// One value as a ".env" line carries it, read back exactly by both readers a device may
// have: Compose v2's and the python-dotenv of the standalone docker-compose 1.29. A value
// both read as it is stays unquoted, as it always was. One without "$" is double-quoted
// with \\ \" \n \r; one with "$" single-quoted with \' (neither reader expands "$" there,
// but python-dotenv does expand "${NAME}"); one that neither quoting carries to both is
// double-quoted with "$$" for "$", which Compose v2 reads exactly.
std::string env_value(std::string_view v);

// Every distinct form in which a text from Compose or the daemon may show `secret`, the raw
// one first: JSON as Go writes it (with and without the escaping of < > &, with \b \f
// short or not), Go's quoted form (%q, in the daemon's errors), and the ".env" forms (the
// value as written now, and line feeds as backslash-n as older versions wrote it).
std::vector<std::string> secret_forms(std::string_view secret);

// Where a text comes from, and so what may have become of a secret in it.
enum class Shown {
    text,
    // A table of docker-compose 1.29 ("ps"): tabs expanded to spaces, a cell split at its
    // line feeds and cut at a fixed width, the cut marked by " ...".
    table,
};

// `text` with every form of every secret, and every overlap of them, replaced by "***".
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets, Shown shown = Shown::text);

}  // namespace ravo::reconcile
