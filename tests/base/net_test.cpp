// Racing the addresses of a name: how many sockets it holds at once, and how quickly it
// moves past addresses that refuse.
#include "base/net.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/sockets.h"

namespace ravo::net {
namespace {

using namespace std::chrono_literals;

// The test's own answer to name lookups, for as long as it lives.
class ScopedLookup {
public:
    ScopedLookup(std::string name, std::vector<std::string> addresses) {
        http::set_lookup([name = std::move(name), addresses = std::move(addresses)](const std::string& host) {
            return host == name ? addresses : std::vector<std::string>{};
        });
    }
    ~ScopedLookup() { http::set_lookup({}); }
    ScopedLookup(const ScopedLookup&) = delete;
    ScopedLookup& operator=(const ScopedLookup&) = delete;
};

// Lowers the process's limit on descriptors so that exactly `n` more can be opened, for as
// long as it lives: one more socket than that fails with "too many open files".
class DescriptorBudget {
public:
    explicit DescriptorBudget(int n) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 0;
        // A new descriptor takes the lowest free number, which must be below the limit.
        for (int free = 0; free < n; ++lowered.rlim_cur) {
            if (::fcntl(static_cast<int>(lowered.rlim_cur), F_GETFD) == -1 && errno == EBADF) ++free;
        }
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorBudget() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// What dial answers for `url`, with the io_context and its reactor made beforehand so that
// only the attempts' own sockets are opened during the call.
struct Dialer {
    asio::io_context io{1};
    http::Tls tls = http::Tls::system();
    Stream s{io, tls.context(), false};
    asio::steady_timer warm{io};

    Status dial(const http::Url& url, Duration deadline, int budget = -1) {
        ScopedCancel scope(with_timeout(Context::background(), deadline));
        std::optional<DescriptorBudget> limit;
        if (budget >= 0 && !limit.emplace(budget).ok()) return fail("cannot lower the descriptor limit");
        return net::dial(io, scope.ctx(), s, url);
    }
    std::string peer() {
        error_code ec;
        const auto ep = s.socket().remote_endpoint(ec);
        return ec ? "not connected" : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
};

// More addresses that never answer than the cap, then the live one: the connection is
// made within a budget of exactly the cap's descriptors, so no more sockets than that
// were open at any moment; without the cap the live address's socket cannot be opened.
TEST(NetTest, AddressesThatNeverAnswerHoldNoMoreSocketsThanTheCap) {
    test::SilentPort live;  // the kernel completes the handshake; nothing more is needed
    const int dead_count = static_cast<int>(kMaxAttempts) + 2;
    std::vector<std::unique_ptr<test::DeadAddress>> dead;
    std::vector<std::string> addresses;
    for (int i = 0; i < dead_count; ++i) {
        addresses.push_back("127.0.0." + std::to_string(i + 2));
        dead.push_back(std::make_unique<test::DeadAddress>(addresses.back(), live.port()));
    }
    addresses.push_back("127.0.0.1");
    ScopedLookup names("many.example", addresses);

    Dialer d;
    // The live address's turn comes after one head start per dead address.
    const Duration deadline = kAttemptHeadStart * dead_count + 10s;
    auto st = d.dial({"http", "many.example", live.port(), "/"}, deadline, static_cast<int>(kMaxAttempts));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(d.peer(), "127.0.0.1:" + std::to_string(live.port()));
}

// Addresses that refuse at once (nothing listens there) each hand their turn to the next
// at once: the live address after them is reached in less time than their head starts
// would take together.
TEST(NetTest, RefusedAddressesHandTheirTurnOnAtOnce) {
    test::SilentPort live;
    const struct {
        const char* what;
        int refused;
        bool dead_first;  // one address that never answers ahead of them
    } cases[] = {
        {"refused addresses only", 16, false},
        {"after one that never answers", 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<test::DeadAddress> dead;
        std::vector<std::string> addresses;
        if (c.dead_first) {
            dead.emplace("127.0.0.2", live.port());
            addresses.push_back("127.0.0.2");
        }
        for (int i = 0; i < c.refused; ++i) addresses.push_back("127.0.1." + std::to_string(i + 1));
        addresses.push_back("127.0.0.1");
        ScopedLookup names("refusing.example", addresses);

        Dialer d;
        // Half the time the head starts of the refused addresses alone would take.
        const Duration deadline = kAttemptHeadStart * c.refused / 2;
        auto st = d.dial({"http", "refusing.example", live.port(), "/"}, deadline);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(d.peer(), "127.0.0.1:" + std::to_string(live.port()));
    }
}

}  // namespace
}  // namespace ravo::net
