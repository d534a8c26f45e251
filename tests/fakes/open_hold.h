// Holds another process at the moment it opens one file, through the kernel's open
// permission events: a way to stop the agent in the middle of writing a file that no
// outside party could otherwise catch it at.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace ravo::test {

class OpenHold {
public:
    // Watches the directory `dir` (which must exist) for opens of the file `name` in it
    // by any process but this one. Other opens there are let through at once.
    OpenHold(const std::string& dir, std::string name);
    // Lets everything through.
    ~OpenHold();
    OpenHold(const OpenHold&) = delete;
    OpenHold& operator=(const OpenHold&) = delete;

    // Empty when the hold works; otherwise why it cannot (the events need CAP_SYS_ADMIN).
    const std::string& unavailable() const;
    // Waits up to `limit` until an open of the file is being held.
    bool wait_held(std::chrono::milliseconds limit) const;
    // The held open and every later one go through.
    void release();

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace ravo::test
