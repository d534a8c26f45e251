#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ravo {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    const ErrorId* reason = nullptr;
    std::optional<Clock::time_point> deadline;
    std::map<std::uint64_t, std::function<void()>> hooks;
    std::uint64_t next_id = 1;
    // The callback being run by cancel(), so that unregistering can wait for it.
    std::uint64_t running = 0;
    std::thread::id running_on;
    CancelHook parent_hook;
    bool timed = false;
    std::multimap<Clock::time_point, std::weak_ptr<CtxState>>::iterator timer_it;

    void cancel(const ErrorId& why);
};

// One thread fires every deadline of the process; it starts with the first deadline.
class Timer {
public:
    static Timer& get() {
        static Timer* t = new Timer();  // never destroyed: its thread may outlive main
        return *t;
    }

    void add(const std::shared_ptr<CtxState>& s, Clock::time_point at) {
        std::lock_guard lk(mu_);
        s->timer_it = entries_.emplace(at, s);
        s->timed = true;
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        // A deadline after the one the thread sleeps toward is found when it wakes for
        // that one; only an earlier one needs it awake now.
        if (at < sleeps_until_) cv_.notify_one();
    }

    void remove(CtxState& s) {
        std::lock_guard lk(mu_);
        if (s.timed) {
            entries_.erase(s.timer_it);
            s.timed = false;
        }
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (entries_.empty()) {
                sleeps_until_ = Clock::time_point::max();
                cv_.wait(lk);
                sleeps_until_ = Clock::time_point::min();
                continue;
            }
            auto first = entries_.begin();
            // A copy: the entry may be erased while the wait has the lock released.
            const Clock::time_point at = first->first;
            if (Clock::now() < at) {
                sleeps_until_ = at;
                cv_.wait_until(lk, at);
                sleeps_until_ = Clock::time_point::min();
                continue;
            }
            auto s = first->second.lock();
            if (s) s->timed = false;
            entries_.erase(first);
            if (!s) continue;
            lk.unlock();
            s->cancel(kDeadlineExceeded);
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::weak_ptr<CtxState>> entries_;
    bool started_ = false;
    // When the thread will next look at the entries by itself; the minimum while it is
    // awake, since it looks again before sleeping.
    Clock::time_point sleeps_until_ = Clock::time_point::min();
};

void CtxState::cancel(const ErrorId& why) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    reason = &why;
    cv.notify_all();
    while (!hooks.empty()) {
        auto it = hooks.begin();
        auto fn = std::move(it->second);
        running = it->first;
        running_on = std::this_thread::get_id();
        hooks.erase(it);
        lk.unlock();
        fn();
        lk.lock();
        running = 0;
        cv.notify_all();
    }
    // A finished context needs nothing from its parent or the timer any more.
    CancelHook ph = std::move(parent_hook);
    lk.unlock();
    Timer::get().remove(*this);
    ph.reset();
}

}  // namespace detail

using detail::CtxState;

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
    if (this != &o) {
        reset();
        s_ = std::move(o.s_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

void CancelHook::reset() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lk(s->mu);
    if (s->hooks.erase(id_) == 0) {
        // Already taken by cancel(): wait until it has finished running, unless that
        // is happening on this very thread (a callback dropping its own hook).
        s->cv.wait(lk, [&] { return s->running != id_ || s->running_on == std::this_thread::get_id(); });
    }
    id_ = 0;
}

struct CtxMaker {
    static Context make(std::shared_ptr<CtxState> s) { return Context(std::move(s)); }
    static const std::shared_ptr<CtxState>& state(const Context& c) { return c.s_; }
};

Context Context::background() {
    static const Context bg(std::make_shared<CtxState>());
    return bg;
}

bool Context::done() const {
    std::lock_guard lk(s_->mu);
    return s_->done;
}

std::optional<Error> Context::err() const {
    std::lock_guard lk(s_->mu);
    if (!s_->done) return std::nullopt;
    return Error(*s_->reason);
}

std::optional<Clock::time_point> Context::deadline() const {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
}

bool Context::wait_for(Duration d) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

void Context::wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->done; });
}

std::size_t Context::hooks() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->hooks.size();
}

CancelHook Context::on_cancel(std::function<void()> fn) const {
    std::unique_lock lk(s_->mu);
    if (s_->done) {
        lk.unlock();
        fn();
        return {};
    }
    auto id = s_->next_id++;
    s_->hooks.emplace(id, std::move(fn));
    return CancelHook(s_, id);
}

void Cancel::operator()() const {
    if (s_) s_->cancel(kCanceled);
}

Scope with_cancel(const Context& parent) {
    auto s = std::make_shared<CtxState>();
    s->deadline = parent.deadline();
    std::weak_ptr<CtxState> w = s;
    // The hook runs inside the parent's cancel(), so the parent outlives it.
    CtxState* ps = CtxMaker::state(parent).get();
    // Take the parent's reason along, so a deadline above reads as a deadline below.
    auto hook = parent.on_cancel([w, ps] {
        if (auto c = w.lock()) {
            const ErrorId* why;
            {
                std::lock_guard lk(ps->mu);
                why = ps->reason;
            }
            c->cancel(why ? *why : kCanceled);
        }
    });
    {
        std::lock_guard lk(s->mu);
        if (!s->done) s->parent_hook = std::move(hook);
    }
    return {CtxMaker::make(s), Cancel(s)};
}

Scope with_deadline(const Context& parent, Clock::time_point deadline) {
    auto pd = parent.deadline();
    if (pd && *pd <= deadline) return with_cancel(parent);
    Scope sc = with_cancel(parent);
    const auto& s = CtxMaker::state(sc.ctx);
    {
        std::lock_guard lk(s->mu);
        if (s->done) return sc;
        s->deadline = deadline;
    }
    if (Clock::now() >= deadline) {
        s->cancel(kDeadlineExceeded);
    } else {
        detail::Timer::get().add(s, deadline);
    }
    return sc;
}

Scope with_timeout(const Context& parent, Duration d) { return with_deadline(parent, Clock::now() + d); }

bool sleep(const Context& ctx, Duration d) {
    if (d <= Duration::zero()) return true;
    return !ctx.wait_for(d);
}

}  // namespace ravo
