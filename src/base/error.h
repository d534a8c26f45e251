// Errors as values: a short lower-case message, an optional inner error and an
// optional identity so that fixed error values are recognised through wrapping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

namespace ravo {

// A fixed error value. Compare by address: declare each one once, `inline const`.
struct ErrorId {
    const char* text;
};

class [[nodiscard]] Error {
public:
    explicit Error(std::string message) : msg_(std::move(message)) {}
    // An error carrying a fixed identity; its message is the identity's text.
    Error(const ErrorId& id) : msg_(id.text), id_(&id) {}  // NOLINT(google-explicit-constructor)

    // "prefix" + inner message, keeping the inner error attached for `is`.
    static Error wrap(std::string_view prefix, Error inner);

    const std::string& message() const { return msg_; }
    const Error* inner() const { return inner_.get(); }
    const ErrorId* id() const { return id_; }

private:
    std::string msg_;
    std::shared_ptr<const Error> inner_;
    const ErrorId* id_ = nullptr;
};

// True when `err` or any error it wraps carries the identity `id`.
bool is(const Error& err, const ErrorId& id);

// A value or the error that kept it from being made. Dropping one without a look is a
// build error: every failure gets a decision, if only `(void)` with a reason beside it.
template <class T>
class [[nodiscard]] Result : public expected<T, Error> {
public:
    using expected<T, Error>::expected;
    Result(expected<T, Error> e) : expected<T, Error>(std::move(e)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

// `return fail(...)` from a function answering Result<T> or Status.
inline unexpected<Error> fail(std::string message) { return unexpected<Error>(Error(std::move(message))); }
inline unexpected<Error> fail(Error err) { return unexpected<Error>(std::move(err)); }
inline unexpected<Error> fail(const ErrorId& id) { return unexpected<Error>(Error(id)); }

// The identity of a missing file (ENOENT), so callers can tell "absent" from "unreadable".
inline const ErrorId kNotExist{"no such file or directory"};

// The error text of the last failed system call: strerror(errno) in the C locale.
Error sys_error(int errnum);
// "op path: reason", the form used for file-system failures.
Error path_error(std::string_view op, std::string_view path, int errnum);

}  // namespace ravo
