// Cancellation contexts: a tree of cancellation with deadlines, a way to wait on
// it, and callbacks that fire on cancellation (to cancel a socket or kill a child).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace ravo {

inline const ErrorId kCanceled{"context canceled"};
inline const ErrorId kDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct CtxState;
}

// Unregisters an `on_cancel` callback when destroyed. When the callback is running on
// another thread at that moment, the destructor waits for it to finish, so whatever the
// callback touches may be destroyed right after the hook.
class [[nodiscard]] CancelHook {
public:
    CancelHook() = default;
    CancelHook(std::shared_ptr<detail::CtxState> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    CancelHook(CancelHook&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
    CancelHook& operator=(CancelHook&& o) noexcept;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
    ~CancelHook() { reset(); }
    void reset();

private:
    std::shared_ptr<detail::CtxState> s_;
    std::uint64_t id_ = 0;
};

class Context {
public:
    // The root: never cancelled, no deadline.
    static Context background();

    bool done() const;
    // kCanceled or kDeadlineExceeded once done; nullopt while live.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const;

    // Waits until the context is done or `d` has passed; answers true when done.
    bool wait_for(Duration d) const;
    void wait() const;

    // Runs `fn` once when the context is cancelled, on the cancelling thread (at once,
    // on this thread, when it already is). `fn` must not block for long.
    CancelHook on_cancel(std::function<void()> fn) const;
    // Callbacks registered and not yet run or released (children count one each); for
    // tests that check nothing is left behind.
    std::size_t hooks() const;

private:
    friend class Cancel;
    friend struct CtxMaker;
    explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::CtxState> s_;
};

// Cancels its context; calling it more than once is harmless. Releasing a context
// early frees what its parent holds for it, so callers invoke it when done.
class Cancel {
public:
    Cancel() = default;
    explicit Cancel(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
    void operator()() const;

private:
    std::shared_ptr<detail::CtxState> s_;
};

struct Scope {
    Context ctx;
    Cancel cancel;
};

Scope with_cancel(const Context& parent);
Scope with_deadline(const Context& parent, Clock::time_point deadline);
Scope with_timeout(const Context& parent, Duration d);

// Owns a derived context and cancels (releases) it when the scope ends.
class ScopedCancel {
public:
    explicit ScopedCancel(Scope s) : s_(std::move(s)) {}
    ScopedCancel(const ScopedCancel&) = delete;
    ScopedCancel& operator=(const ScopedCancel&) = delete;
    ~ScopedCancel() { s_.cancel(); }
    const Context& ctx() const { return s_.ctx; }
    void cancel() const { s_.cancel(); }

private:
    Scope s_;
};

// Waits `d` or until `ctx` ends; true when the whole duration passed.
// A zero or negative duration returns true at once.
bool sleep(const Context& ctx, Duration d);

}  // namespace ravo
