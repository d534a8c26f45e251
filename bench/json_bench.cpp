// Encoding a heartbeat and decoding a ~1 MiB desired state, side by side with
// nlohmann-json doing the same work (record to text, text to record).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "records/records.h"

namespace {

using namespace ravo;

// Both encoders start from this one record, so their times differ by the encoding and not by the
// data. All three optional parts are filled, and eight containers follow, with restart counts 0 to
// 7.
records::Outbound heartbeat() {
    records::Outbound m;
    m.type = "heartbeat";
    // The values are matched to fields by position. Most are strings, so reordering the fields of
    // the record would still compile and put values under the wrong names.
    m.inventory = records::Inventory{"pi-kitchen", "Debian GNU/Linux", "12", "6.1.0-rpi7-rpi-v8", "arm64",
                                   "24.0.7", "2.29.1", "2026.09.05-local", 4};
    m.telemetry = records::Telemetry{12.5, 734, 3792, 11.3, 58.4, 48.312, false, 123456, "192.168.1.20", true, true};
    m.app = records::AppState{"rel-42", "rel-41", "healthy", "all services healthy", 17, "2026-01-02T03:04:05Z"};
    for (int i = 0; i < 8; ++i) {
        m.containers.push_back({"svc" + std::to_string(i), "ravo-shop-svc" + std::to_string(i) + "-1",
                                "registry.example/shop/svc:1.4." + std::to_string(i), "running", "healthy", i,
                                "2026-01-02T03:04:05.123456789Z"});
    }
    return m;
}

// Inventory, telemetry and app must be set, since they are dereferenced without a test;
// heartbeat() fills all three.
nlohmann::json to_nlohmann(const records::Outbound& m) {
    const auto& inv = *m.inventory;
    const auto& t = *m.telemetry;
    const auto& a = *m.app;
    nlohmann::ordered_json j;
    j["type"] = m.type;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object; a
    // single element of another shape would turn the whole list into an array.
    j["inventory"] = {{"hostname", inv.hostname},       {"os", inv.os},
                      {"os_version", inv.os_version},   {"kernel", inv.kernel},
                      {"arch", inv.arch},               {"docker_version", inv.docker_version},
                      {"compose_version", inv.compose_version}, {"agent_version", inv.agent_version},
                      {"cpus", inv.cpus}};
    j["telemetry"] = {{"cpu_percent", t.cpu_percent}, {"mem_used_mb", t.mem_used_mb},
                      {"mem_total_mb", t.mem_total_mb}, {"disk_used_gb", t.disk_used_gb},
                      {"disk_total_gb", t.disk_total_gb}, {"cpu_temp_c", t.cpu_temp_c},
                      {"throttled", t.throttled}, {"uptime_s", t.uptime_s}, {"ip", t.ip},
                      {"clock_ok", t.clock_ok}, {"docker_ok", t.docker_ok}};
    j["app"] = {{"desired_release", a.desired_release}, {"actual_release", a.actual_release},
                {"state", a.state}, {"message", a.message}, {"state_version", a.state_version},
                {"last_applied_at", a.last_applied_at}};
    // Starting from an explicit array makes a record without containers encode as [] and not null.
    // The reference points into j, whose ordered members live in a vector, so adding another key
    // to j while the list is in use could leave it dangling.
    auto& list = j["containers"] = nlohmann::ordered_json::array();
    for (const auto& c : m.containers) {
        list.push_back({{"service", c.service}, {"name", c.name}, {"image", c.image}, {"state", c.state},
                        {"health", c.health}, {"restarts", c.restarts}, {"since", c.since}});
    }
    return j;
}

void BM_EncodeHeartbeat_Ravo(benchmark::State& st) {
    auto m = heartbeat();
    size_t bytes = 0;
    for (auto _ : st) {
        auto out = records::encode_outbound(m);
        // SetBytesProcessed expects the total over all iterations, so the sizes are summed and not
        // taken from one message.
        bytes += out->size();
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeHeartbeat_Ravo);

void BM_EncodeHeartbeat_Nlohmann(benchmark::State& st) {
    auto m = heartbeat();
    size_t bytes = 0;
    for (auto _ : st) {
        // Building the document is inside the timed loop on purpose: the other encoder also starts
        // from the record, so both are timed from record to text.
        std::string out = to_nlohmann(m).dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeHeartbeat_Nlohmann);

// A desired state of about 1 MiB: a compose file, environment, secrets and probes.
std::string desired_state_message() {
    std::string services;
    for (int i = 0; i < 400; ++i) {
        services += "  svc" + std::to_string(i) +
                    ":\n    image: registry.example/app/svc:1.0\n    restart: unless-stopped\n    environment:\n"
                    "      - MODE=production\n";
    }
    std::string env, secrets, probes;
    for (int i = 0; i < 3000; ++i) {
        if (i) {
            env += ",";
            secrets += ",";
        }
        env += "\"VAR_" + std::to_string(i) + "\":\"value number " + std::to_string(i) + " \\u00e9\"";
        // The largest product is 2999 * 7919 = 23749081, well within an int, and the differing
        // digits keep the values distinct.
        secrets += "\"SECRET_" + std::to_string(i) + "\":\"c2VjcmV0LXZhbHVlLQ==" + std::to_string(i * 7919) + "\"";
    }
    for (int i = 0; i < 500; ++i) {
        if (i) probes += ",";
        // The loop number is glued to the port's first digits: 5 gives port 805 and 42 gives 8042,
        // so the ports repeat after 100 probes.
        probes += R"({"type":"http","url":"http://127.0.0.1:80)" + std::to_string(i % 100) +
                  R"(/health","expect_status":200,"timeout_s":2.5})";
    }
    nlohmann::json compose = services;  // escape the YAML text as a JSON string
    // dump() brings its own quotes around the compose text, which is why the literals on either
    // side have none.
    std::string content = R"({"deployment_id":"dep-1","release":{"id":"rel-9","compose":)" + compose.dump() +
                          R"(,"env":{)" + env + R"(},"secrets":{)" + secrets + R"(},"probes":[)" + probes +
                          R"(],"pull_policy":"always"}})";
    // Pads up to 1024000 bytes. Inserting at size() - 1 puts each member before the closing brace,
    // so the text is a complete object after every round; one with a single-digit number adds 75
    // bytes.
    for (int i = 0; content.size() < 1000 * 1024; ++i) {
        content.insert(content.size() - 1, ",\"note" + std::to_string(i) + "\":\"" + std::string(64, 'x') + "\"");
    }
    return R"({"type":"desired_state","state":{"version":42,"content":)" + content +
           R"(,"settings":{"heartbeat_s":30},"updated_at":"2026-01-02T03:04:05.123Z"}})";
}

void BM_DecodeDesiredState_Ravo(benchmark::State& st) {
    std::string msg = desired_state_message();
    for (auto _ : st) {
        auto in = records::decode_inbound(msg);
        // The content is built to at least 1024000 bytes, so a size under 900000 means that much
        // of it was lost. The tests go from outside in, as each one makes the next dereference
        // valid.
        if (!in || !in->state || in->state->content.bytes.size() < 900000) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(in);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * msg.size()));
}
BENCHMARK(BM_DecodeDesiredState_Ravo);

void BM_DecodeDesiredState_Nlohmann(benchmark::State& st) {
    std::string msg = desired_state_message();
    for (auto _ : st) {
        auto j = nlohmann::json::parse(msg);
        records::Inbound in;
        in.type = j.at("type").get<std::string>();
        const auto& s = j.at("state");
        records::DesiredState ds;
        ds.version = s.at("version").get<std::int64_t>();
        // The record keeps content as JSON text, so the parsed tree has to be written out again.
        // The text gets 12000 bytes shorter, because each of the 3000 escaped characters comes
        // back as two UTF-8 bytes in place of six, and still passes the size check below.
        ds.content.bytes = s.at("content").dump();
        ds.settings.bytes = s.at("settings").dump();
        ds.updated_at = *parse_rfc3339(s.at("updated_at").get<std::string>());
        in.state = std::move(ds);
        if (in.state->content.bytes.size() < 900000) st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(in);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * msg.size()));
}
BENCHMARK(BM_DecodeDesiredState_Nlohmann);

}  // namespace

// Defines the global main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
