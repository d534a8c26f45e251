#include "agent/agent.h"
#include "agent/console.h"
#include "agent/version.h"
#include "base/text.h"

namespace ravo::agent {

Status Agent::enroll(const Context& ctx) {
    const auto& cfg = p_.cfg;
    records::Inventory inv;
    {
        // Bounded as a status report's is: a hung `docker` must not hold up pairing.
        // Derived from `ctx`, so that a shutdown still ends it at once.
        ScopedCancel bounded(with_timeout(ctx, p_.pacing.inventory_deadline));
        inv = inventory(bounded.ctx());
    }
    auto start = p_.cloud->start_pairing(ctx, p_.hw, inv);
    if (!start) return fail(start.error());

    const std::string code = text::upper(start->code);
    const std::string page = cfg.portal_url + "/devices/enroll";
    auto qr = render_qr(enrollment_link(page, code));

    std::string text = enrollment_banner(version(), inv.hostname, p_.hw.arch, printable(code), page);
    if (qr) text += *qr + "\n";
    text += "The code expires " + clock_time(start->expires_at.local()) + ".\n\n";
    p_.console(text);
    p_.log.info("enrollment code issued", {{"code", start->code}, {"expires", start->expires_at}});
    // For `ravo-agent check` over SSH on a board without a screen; the poll token stays here.
    note([&](RunState& s) {
        s.session = "enrolling";
        s.session_since = format_rfc3339(Time::now_utc());
        s.pairing_code = printable(code);
        s.pairing_expires = format_rfc3339(start->expires_at);
        s.portal_link = enrollment_link(page, code);
    });

    // The client holds the interval to 1..kMaxPollIntervalS seconds, so it cannot overflow.
    const Duration interval = std::chrono::seconds(start->poll_interval_s);
    cloud::PollResult claimed;
    for (;;) {
        if (auto e = ctx.err()) return fail(*e);
        step(interval);
        (void)sleep(ctx, interval);
        auto poll = p_.cloud->poll_pairing(ctx, start->poll_token);
        if (!poll) {
            if (is(poll.error(), cloud::kErrPairingExpired)) {
                p_.log.info("enrollment code expired; requesting a new one");
                return {};
            }
            p_.log.warn("poll", {{"err", poll.error()}});
            continue;
        }
        if (poll->complete) {
            claimed = std::move(*poll);
            break;
        }
    }

    identity::Identity id{claimed.device_id, claimed.device_token, cfg.worker_url, Time::now_utc()};
    auto saved = identity::save(cfg.state_dir, id);
    if (!saved) return saved;
    p_.log.info("enrolled", {{"device_id", id.device_id}});
    p_.console("Enrolled as " + printable(id.device_id) + ". This device is now managed.\n");
    return {};
}

}  // namespace ravo::agent
