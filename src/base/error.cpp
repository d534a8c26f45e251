/*
 * Builds errors whose message is complete text while the wrapped error stays reachable behind a
 * pointer, so a check walks the chain instead of comparing text.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ravo {

Error Error::wrap(std::string_view prefix, Error inner) {
    Error e(std::string(prefix) + inner.message());
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
}

bool is(const Error& err, const ErrorId& id) {
    for (const Error* e = &err; e != nullptr; e = e->inner()) {
        // Addresses are compared, so two identities with equal text stay distinct.
        if (e->id() == &id) return true;
    }
    return false;
}

Error sys_error(int errnum) {
    // Carries the identity, so is() also finds it inside what path_error() returns.
    if (errnum == ENOENT) return Error(kNotExist);
    char buf[128];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(errnum, buf, sizeof buf);
    std::string msg(s);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return Error(std::move(msg));
}

Error path_error(std::string_view op, std::string_view path, int errnum) {
    std::string prefix(op);
    prefix += ' ';
    prefix += path;
    prefix += ": ";
    return Error::wrap(prefix, sys_error(errnum));
}

}  // namespace ravo
