/*
 * Converts the desired content and the state file to and from JSON, driven by the field lists in
 * the header, and settles which slug a release goes by.
 */
#include "reconcile/content.h"

namespace ravo::reconcile {
namespace {

template <class T>
std::string encode(const T& v) {
    // Every value here is text or an integer, which always encode.
    return json::to_json(v).value_or("null");
}

}  // namespace

Result<Content> decode_content(std::string_view text) { return json::from_json<Content>(text); }

std::string encode_content(const Content& c) { return encode(c); }

Result<StateFile> decode_state(std::string_view text) { return json::from_json<StateFile>(text); }

std::string encode_state(const StateFile& s) { return encode(s); }

std::string slug_of(const Release& r) { return r.application.slug.empty() ? "app" : r.application.slug; }

// "." and ".." would name the root itself or its parent, and a slash another level: "a/b" is
// refused, "..a" passes. slug_of does not apply this test.
bool plain_slug(std::string_view slug) {
    return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string_view::npos &&
           slug.find('\0') == std::string_view::npos;
}

}  // namespace ravo::reconcile
