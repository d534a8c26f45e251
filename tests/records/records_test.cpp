/*
 * Pins the JSON form of the records that are sent and the checks on those received. Single records
 * are written with json::to_json and whole messages with encode_outbound; decode_inbound and
 * decode_pairing_start go the other way. Each of these returns a result that may hold an error
 * instead of a value, so the tests look at both outcomes. The expected strings also fix the order
 * of members, and no test depends on another.
 */
#include "records/records.h"

#include <gtest/gtest.h>

namespace ravo::records {
namespace {

TEST(RecordsTest, TelemetryKeepsZeroValuesButOmitsAnEmptyAddress) {
    Telemetry t;
    EXPECT_EQ(json::to_json(t).value(),
              R"({"cpu_percent":0,"mem_used_mb":0,"mem_total_mb":0,"disk_used_gb":0,"disk_total_gb":0,)"
              R"("cpu_temp_c":0,"throttled":false,"uptime_s":0,"clock_ok":false,"docker_ok":false})");
    t.ip = "10.0.0.5";
    t.cpu_percent = 33.3;
    // The address appears between uptime_s and clock_ok rather than at the end, so the fragment
    // includes both neighbours.
    EXPECT_NE(json::to_json(t).value().find(R"("uptime_s":0,"ip":"10.0.0.5","clock_ok")"), std::string::npos);
    EXPECT_NE(json::to_json(t).value().find(R"("cpu_percent":33.3,)"), std::string::npos);
}

TEST(RecordsTest, AppStateAndReportOmitWhatIsEmpty) {
    AppState a;
    a.state = "idle";
    EXPECT_EQ(json::to_json(a).value(),
              R"({"desired_release":"","actual_release":"","state":"idle","state_version":0})");
    // 1767225600 is the start of 2026 in UTC; the remaining 97445 seconds are one day, 3 hours, 4
    // minutes and 5 seconds. The empty string and the empty container list leave no key behind.
    DeploymentReport r{"dep", "rel", "healthy", "", {}, Time{1767323045, 0, 0}};
    EXPECT_EQ(json::to_json(r).value(),
              R"({"deployment_id":"dep","release_id":"rel","status":"healthy","at":"2026-01-02T03:04:05Z"})");
    r.containers.push_back({"web", "app-<1>", "img", "running", "none", 2, ""});
    EXPECT_NE(json::to_json(r).value().find(
                  R"("containers":[{"service":"web","name":"app-\u003c1\u003e","image":"img","state":"running",)"
                  R"("health":"none","restarts":2}])"),
              std::string::npos);
}

// Whether a record was assigned decides if it is written, not what it holds: default-constructed
// ones appear with all their zeros.
TEST(RecordsTest, OutboundWritesPresentRecordsEvenWhenZero) {
    Outbound hello;
    hello.type = "hello";
    hello.inventory = Inventory{};
    hello.telemetry = Telemetry{};
    hello.app = AppState{};
    std::string out = encode_outbound(hello).value();
    EXPECT_TRUE(out.starts_with(R"({"type":"hello","inventory":{"hostname":"",)")) << out;
    EXPECT_NE(out.find(R"("app":{"desired_release":"","actual_release":"","state":"","state_version":0}})"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("containers"), std::string::npos);

    Outbound result;
    result.type = "command_result";
    result.command_id = "c1";
    result.status = "completed";
    // The raw bytes are compacted when embedded: spaces between tokens go, the one inside "a b"
    // stays.
    result.result.bytes = "{ \"output\" : \"a b\" }";
    EXPECT_EQ(encode_outbound(result).value(),
              R"({"type":"command_result","command_id":"c1","status":"completed","result":{"output":"a b"}})");
    // Raw bytes are checked too, so bad ones fail the whole encoding instead of producing a broken
    // message.
    result.result.bytes = "{not json";
    EXPECT_FALSE(encode_outbound(result).has_value());
}

TEST(RecordsTest, InboundDecodesEnvelopesAndKeepsContentBytes) {
    auto ds = decode_inbound(
        R"({"type":"desired_state","extra":1,"state":{"version":7,"content":{ "release" : { "id": "r1" } },)"
        R"("settings":null,"updated_at":"2026-01-02T03:04:05Z"}})");
    ASSERT_TRUE(ds.has_value()) << ds.error().message();
    EXPECT_EQ(ds->type, "desired_state");
    ASSERT_TRUE(ds->state.has_value());
    EXPECT_EQ(ds->state->version, 7);
    // Unlike an outgoing result, the content keeps its spacing exactly as received.
    EXPECT_EQ(ds->state->content.bytes, R"({ "release" : { "id": "r1" } })");
    EXPECT_FALSE(ds->command.has_value());

    auto cmd = decode_inbound(R"({"type":"command","command":{"id":"c1","type":"logs","at":"2026-01-02T03:04:05Z"}})");
    ASSERT_TRUE(cmd.has_value());
    ASSERT_TRUE(cmd->command.has_value());
    EXPECT_TRUE(cmd->command->args.empty());
    EXPECT_EQ(cmd->command->type, "logs");

    // One fault per row: an unreadable time, a string for an integer, a number for a string, no
    // JSON, and a second value after the first.
    const char* bad[] = {
        R"({"type":"command","command":{"id":"c1","at":"not a time"}})",
        R"({"type":"desired_state","state":{"version":"7"}})",
        R"({"type":5})",
        R"(not json)",
        R"({"type":"pong"} {"type":"pong"})",
    };
    for (const char* b : bad) EXPECT_FALSE(decode_inbound(b).has_value()) << b;
    EXPECT_EQ(decode_inbound(R"({"type":"pong"})")->type, "pong");
}

TEST(RecordsTest, PairingStartReadsOneValueAndChecksTypes) {
    // Text after the first value is ignored here, whereas decode_inbound refuses it.
    auto p = decode_pairing_start(
        R"({"code":"ab12cd","poll_token":"pt","expires_at":"2026-01-02T21:05:00+01:00","poll_interval_s":2} trailing)");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->code, "ab12cd");
    EXPECT_EQ(p->poll_interval_s, 2);
    // The +01:00 of the input is kept as 3600 seconds, not folded into UTC and lost.
    EXPECT_EQ(p->expires_at.offset_s, 3600);
    EXPECT_FALSE(decode_pairing_start(R"({"code":"x","expires_at":"tomorrow"})").has_value());
    EXPECT_FALSE(decode_pairing_start(R"({"code":"x","poll_interval_s":"3"})").has_value());
    // Ignoring what follows does not excuse a value that is itself cut off.
    EXPECT_FALSE(decode_pairing_start(R"({"code":)").has_value());
}

}  // namespace
}  // namespace ravo::records
