// `ravo-agent check`: what a technician on site runs first. Each check reads what the
// agent would use and says OK, WARN or FAIL, with one line on what to do; nothing is
// changed and no secret is shown.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/proxy.h"
#include "config/config.h"

namespace ravo::agent {

struct CheckLine {
    std::string name;
    std::string level;                // "OK", "WARN" or "FAIL"
    std::vector<std::string> detail;  // what was found, one line each
    std::string hint;                 // what to do, for WARN and FAIL
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field("name", &CheckLine::name), field("level", &CheckLine::level),
                          field("detail", &CheckLine::detail), json::omitempty("hint", &CheckLine::hint)};
    }
};

struct CheckReport {
    bool ok = true;  // no FAIL
    std::vector<CheckLine> checks;
    static constexpr auto json_fields() {
        return std::tuple{json::field("ok", &CheckReport::ok), json::field("checks", &CheckReport::checks)};
    }
};

// Runs every check in order, each under cfg.check_timeout, all of them under
// cfg.check_total (at most config::kCheckTotalMax) and `ctx`.
CheckReport run_checks(const Context& ctx, const config::Config& cfg, const config::Report& loaded,
                       const net::Proxies& proxies);

// One line per check, its detail and hint indented below it, and a closing count.
std::string check_text(const CheckReport& r);

// The verb: loads the configuration as the agent does, prints the report (as JSON with
// "--json" among `args`) and answers the exit status: 1 when a check failed.
// `adjust`, when given, changes the loaded settings before the checks run (test builds).
int check_command(const std::vector<std::string>& args, void (*adjust)(config::Config&) = nullptr);

}  // namespace ravo::agent
