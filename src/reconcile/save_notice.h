// Says once that a state file could not be saved and once that it could again, rather than
// a line per attempt on a disk that stays full for hours.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace ravo::reconcile {

// One per file; safe to use from several threads.
class SaveNotice {
public:
    // Logs the first failure after a success (or since start) at WARN with the error, and
    // the first success after a failure at INFO.
    void outcome(const log::Logger& log, const std::string& path, const Status& st) {
        if (!st) {
            if (!failing_.exchange(true)) {
                log.warn("state not saved; running from memory", {{"path", path}, {"err", st.error()}});
            }
        } else if (failing_.exchange(false)) {
            log.info("state saved again", {{"path", path}});
        }
    }

private:
    std::atomic<bool> failing_{false};
};

}  // namespace ravo::reconcile
