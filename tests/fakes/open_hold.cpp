/*
 * Blocks other processes inside open() of one file by leaving the kernel's fanotify permission
 * events unanswered. A thread reads the events, answers unrelated opens at once and parks the
 * descriptors of matching ones in `kept`, where they stay until release() answers them. `mu`
 * guards `kept` and `released`, which that thread shares with the callers.
 */
#include "fakes/open_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace ravo::test {

struct OpenHold::State {
    std::string name;
    int fan = -1;
    int stop = -1;
    std::string unavailable;
    std::thread thread;

    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<int> kept;  // event descriptors of held opens, not yet answered

    // The kernel matches an answer to its event by descriptor number, so the write must come
    // before the close.
    static void answer(int fan, int fd) {
        fanotify_response r{fd, FAN_ALLOW};
        // The opener may be gone already; nothing waits for this answer then.
        (void)!::write(fan, &r, sizeof r);
        ::close(fd);
    }

    void run() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{fan, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) break;
            const ssize_t n = ::read(fan, buf, sizeof buf);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                // A queue overflow event carries no descriptor and needs no answer.
                if (m->fd < 0) continue;
                std::error_code ec;
                // The event names no path, so the link of its descriptor supplies one; if that
                // fails, the open is let through.
                const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(m->fd), ec);
                // Testing `released` and parking happen under one lock; otherwise release() could
                // run in between and leave a descriptor parked after it.
                std::lock_guard lk(mu);
                if (!released && m->pid != ::getpid() && !ec && path.filename() == name) {
                    kept.push_back(m->fd);
                    cv.notify_all();
                } else {
                    answer(fan, m->fd);
                }
            }
        }
    }
};

OpenHold::OpenHold(const std::string& dir, std::string name) : st_(std::make_shared<State>()) {
    st_->name = std::move(name);
    st_->fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (st_->fan < 0) {
        st_->unavailable = std::string("fanotify: ") + std::strerror(errno);
        return;
    }
    // FAN_EVENT_ON_CHILD extends the mark to files directly in `dir`, but not to those in its
    // subdirectories.
    if (::fanotify_mark(st_->fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
        st_->unavailable = "fanotify mark " + dir + ": " + std::strerror(errno);
        return;
    }
    st_->stop = ::eventfd(0, EFD_CLOEXEC);
    State* s = st_.get();
    st_->thread = std::thread([s] { s->run(); });
}

OpenHold::~OpenHold() {
    // The thread must end before the descriptors it polls are closed. It was never started if the
    // setup failed.
    if (st_->thread.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(st_->stop, &one, sizeof one);
        st_->thread.join();
    }
    release();
    // Closing the group lets through whatever it had not answered.
    if (st_->fan >= 0) ::close(st_->fan);
    if (st_->stop >= 0) ::close(st_->stop);
}

const std::string& OpenHold::unavailable() const { return st_->unavailable; }

bool OpenHold::wait_held(std::chrono::milliseconds limit) const {
    std::unique_lock lk(st_->mu);
    // After release() `kept` is empty again, so a later wait runs to its limit and returns false.
    return st_->cv.wait_for(lk, limit, [&] { return !st_->kept.empty(); });
}

void OpenHold::release() {
    std::lock_guard lk(st_->mu);
    st_->released = true;
    for (int fd : st_->kept) State::answer(st_->fan, fd);
    st_->kept.clear();
}

}  // namespace ravo::test
