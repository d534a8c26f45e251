// What compressing the session's messages costs: a heartbeat of a device running five
// containers, its telemetry a little different each time, deflated as the session does
// it (the compressor's window and memory level of the agent's offer, the context kept
// from one message to the next) and inflated as the worker does. The counters give the
// bytes of each compressed heartbeat next to the plain one; bench/wire.sh counts the
// whole wire.
#include <benchmark/benchmark.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <string>
#include <vector>

#include "records/records.h"

namespace {

namespace zlib = boost::beast::zlib;
using namespace ravo::records;  // NOLINT(google-build-using-namespace)

// The agent's offer: see deflate_offer in the session.
constexpr int kWindowBits = 13;
constexpr int kMemLevel = 2;
constexpr int kLevel = 6;

std::string heartbeat(int n) {
    Outbound out;
    out.type = "heartbeat";
    out.inventory = Inventory{"rpi-kitchen-01", "debian", "12", "6.1.0-rpi7-rpi-v8", "arm64",
                              "20.10.24+dfsg1", "1.29.2", "2026.09.05-local", 4};
    Telemetry t;
    t.cpu_percent = 3.25 + (n % 7) * 0.5;
    t.mem_used_mb = 412 + n % 13;
    t.mem_total_mb = 3792;
    t.disk_used_gb = 6.42;
    t.disk_total_gb = 28.9;
    t.cpu_temp_c = 48.7 + (n % 5) * 0.3;
    t.uptime_s = 86400 + 30 * n;
    t.ip = "192.168.1.42";
    t.clock_ok = true;
    t.docker_ok = true;
    out.telemetry = t;
    out.app = AppState{"rel-8f3a2c", "rel-8f3a2c", "healthy", "", 7, "2026-12-17T09:12:44Z"};
    for (int i = 1; i <= 5; ++i) {
        const std::string svc = "svc" + std::to_string(i);
        out.containers.push_back(
            {svc, "ravo-shop-" + svc + "-1", "registry.example.com/shop/" + svc + ":1.4.2", "running", "healthy", 0,
             "2026-12-17T09:12:3" + std::to_string(i) + "Z"});
    }
    auto bytes = encode_outbound(out);
    return bytes ? *bytes : std::string();
}

// Deflates one message as a whole WebSocket message: a sync flush, its closing four
// bytes left off.
std::size_t deflate(zlib::deflate_stream& zo, const std::string& in, std::vector<unsigned char>& out) {
    zlib::z_params zs;
    zs.next_in = in.data();
    zs.avail_in = in.size();
    zs.next_out = out.data();
    zs.avail_out = out.size();
    boost::system::error_code ec;
    zo.write(zs, zlib::Flush::sync, ec);
    return zs.total_out - 4;
}

// With keep_window the context is kept from one message to the next, as the session does;
// without it the compressor forgets each message, which shows what the window saves.
void BM_HeartbeatDeflate(benchmark::State& state, bool keep_window) {
    std::vector<std::string> beats;
    for (int i = 0; i < 64; ++i) beats.push_back(heartbeat(i));
    zlib::deflate_stream zo;
    zo.reset(kLevel, kWindowBits, kMemLevel, zlib::Strategy::normal);
    std::vector<unsigned char> out(beats[0].size() * 2 + 64);
    std::size_t i = 0, plain = 0, packed = 0;
    for (auto _ : state) {
        if (!keep_window) zo.reset();
        const auto& b = beats[i++ % beats.size()];
        plain += b.size();
        packed += deflate(zo, b, out);
        benchmark::DoNotOptimize(out.data());
    }
    const auto n = static_cast<double>(state.iterations());
    if (keep_window) state.counters["plain_bytes"] = static_cast<double>(plain) / n;
    state.counters["deflated_bytes"] = static_cast<double>(packed) / n;
}
BENCHMARK_CAPTURE(BM_HeartbeatDeflate, window_kept, true);
BENCHMARK_CAPTURE(BM_HeartbeatDeflate, window_reset, false);

// The agent's side of a desired state: inflating what a worker deflated.
void BM_DesiredStateInflate(benchmark::State& state) {
    std::string msg = R"({"type":"desired_state","state":{"version":9,"content":")";
    for (int i = 0; i < 200; ++i) msg += "services:\\n  svc" + std::to_string(i % 5) + ":\\n    image: busybox\\n";
    msg += "\"}}";
    zlib::deflate_stream zo;
    zo.reset(8, kWindowBits, 4, zlib::Strategy::normal);
    std::vector<unsigned char> packed(msg.size() * 2 + 64);
    packed.resize(deflate(zo, msg, packed) + 4);
    std::string out(msg.size() + 64, '\0');
    zlib::inflate_stream zi;
    for (auto _ : state) {
        zi.reset(kWindowBits);
        zlib::z_params zs;
        zs.next_in = packed.data();
        zs.avail_in = packed.size();
        zs.next_out = out.data();
        zs.avail_out = out.size();
        boost::system::error_code ec;
        zi.write(zs, zlib::Flush::sync, ec);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["plain_bytes"] = static_cast<double>(msg.size());
    state.counters["deflated_bytes"] = static_cast<double>(packed.size() - 4);
}
BENCHMARK(BM_DesiredStateInflate);

}  // namespace

BENCHMARK_MAIN();
