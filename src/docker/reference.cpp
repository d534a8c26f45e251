#include "docker/reference.h"

#include <algorithm>

namespace ravo::docker {
namespace {

constexpr std::string_view kDefaultDomain = "docker.io";
constexpr std::string_view kLegacyDomain = "index.docker.io";
constexpr std::size_t kMaxTag = 128;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Lower-case letters and digits, joined by single separators of ".", "_", "__" or "-"s.
bool path_component(std::string_view c) {
    if (c.empty() || !lower_alnum(c.front()) || !lower_alnum(c.back())) return false;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (lower_alnum(c[i])) continue;
        if (c[i] == '-') continue;  // any run of dashes
        if (c[i] == '.' && lower_alnum(c[i + 1])) continue;
        if (c[i] == '_' && (lower_alnum(c[i + 1]) || (c[i + 1] == '_' && lower_alnum(c[i + 2])))) {
            i += c[i + 1] == '_';
            continue;
        }
        return false;
    }
    return true;
}

bool valid_path(std::string_view p) {
    while (true) {
        const auto slash = p.find('/');
        if (!path_component(p.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        p.remove_prefix(slash + 1);
    }
}

// A host name or address, with an optional port.
bool valid_domain(std::string_view d) {
    const auto colon = d.find(':');
    const std::string_view host = d.substr(0, colon);
    if (host.empty() || !alnum(host.front()) || !alnum(host.back())) return false;
    if (!std::all_of(host.begin(), host.end(), [](char c) { return alnum(c) || c == '.' || c == '-'; })) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = d.substr(colon + 1);
    return !port.empty() && std::all_of(port.begin(), port.end(), digit);
}

bool valid_tag(std::string_view t) {
    if (t.empty() || t.size() > kMaxTag || !(alnum(t.front()) || t.front() == '_')) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// "algorithm:hex", the algorithm lower-case letters and digits with separators.
bool valid_digest(std::string_view d) {
    const auto colon = d.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view algo = d.substr(0, colon);
    const std::string_view value = d.substr(colon + 1);
    if (!lower_alnum(algo.front()) || !lower_alnum(algo.back())) return false;
    if (!std::all_of(algo.begin(), algo.end(), [](char c) { return lower_alnum(c) || c == '+' || c == '.' || c == '_' || c == '-'; })) {
        return false;
    }
    return value.size() >= 32 && std::all_of(value.begin(), value.end(), hex);
}

// An image identifier, never a name: the daemon refuses 64 hexadecimal digits as one.
bool identifier(std::string_view s) {
    if (s.starts_with("sha256:")) s.remove_prefix(7);
    return s.size() == 64 && std::all_of(s.begin(), s.end(), hex);
}

}  // namespace

std::string Reference::name() const { return domain + "/" + path; }

std::string Reference::full() const { return digest.empty() ? name() + ":" + tag : name() + "@" + digest; }

std::optional<Reference> parse_reference(std::string_view text) {
    if (identifier(text)) return std::nullopt;
    Reference r;
    std::string_view rest = text;
    if (const auto at = rest.find('@'); at != std::string_view::npos) {
        r.digest = rest.substr(at + 1);
        if (!valid_digest(r.digest)) return std::nullopt;
        rest = rest.substr(0, at);
    }
    // A colon after the last slash starts the tag; one before it belongs to a port.
    const auto last_slash = rest.rfind('/');
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos &&
                                            (last_slash == std::string_view::npos || colon > last_slash)) {
        r.tag = rest.substr(colon + 1);
        if (!valid_tag(r.tag)) return std::nullopt;
        rest = rest.substr(0, colon);
    }
    // The first part names a registry when it looks like a host: a dot, a port,
    // "localhost", or capitals (which no repository path may hold).
    const auto slash = rest.find('/');
    const std::string_view first = rest.substr(0, slash);
    if (slash != std::string_view::npos &&
        (first.find_first_of(".:") != std::string_view::npos || first == "localhost" || lowered(first) != first)) {
        if (!valid_domain(first)) return std::nullopt;
        r.domain = lowered(first);
        rest.remove_prefix(slash + 1);
    } else {
        r.domain = kDefaultDomain;
    }
    if (r.domain == kLegacyDomain) r.domain = kDefaultDomain;
    r.path = lowered(rest);
    if (!valid_path(r.path) || identifier(r.path)) return std::nullopt;
    if (r.domain == kDefaultDomain && r.path.find('/') == std::string::npos) r.path = "library/" + r.path;
    // With a digest the daemon resolves the digest alone, and names the image by it.
    if (!r.digest.empty()) {
        r.tag.clear();
    } else if (r.tag.empty()) {
        r.tag = "latest";
    }
    return r;
}

}  // namespace ravo::docker
