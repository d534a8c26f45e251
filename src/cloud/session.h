// One authenticated WebSocket connection to the worker, and the interface through which
// the agent answers it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/client.h"
#include "records/records.h"

namespace ravo::cloud {

// What the "hello" and every heartbeat carry.
struct StatusReport {
    Inventory inventory;
    Telemetry telemetry;
    AppState app;
    std::vector<Container> containers;
};

// Implemented by the agent. `on_command` and `on_desired_state` run on the session's
// reading thread, one at a time, in arrival order. While one is busy the connection is
// still read a few messages ahead, so a slow one (a state saved to a slow disk) does not
// end a healthy session; a long one holds up the messages behind it.
// `status_now` runs on the connecting thread for the "hello" and on the heartbeat thread.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void on_command(Command cmd) = 0;
    virtual void on_desired_state(DesiredState state) = 0;
    virtual StatusReport status_now() = 0;
    // Runs on the reading thread whenever something arrives from the worker, pongs and
    // pings included: the reader is alive even while no message comes for hours.
    virtual void on_activity() {}
};

// A live session as the agent's tasks see it. Any thread may send; each message is
// written whole, in the order each thread sent its own, under a deadline of its own
// that starts when it begins to go out (waiting behind other messages has no limit).
// Once the session has ended every send fails.
class Session {
public:
    struct Conn;  // the connection, owned by the thread that runs `Client::connect`

    Session(std::shared_ptr<Conn> conn, Context ctx, Duration send_timeout);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A "command_result"; a result that cannot be written as JSON is left out.
    template <class T>
    Status command_result(std::string_view command_id, std::string_view status, const T& result) {
        Outbound out;
        out.type = "command_result";
        out.command_id = command_id;
        out.status = status;
        if (auto js = json::to_json(result)) out.result.bytes = std::move(*js);
        return send(out);
    }
    Status deployment_result(const DeploymentReport& report);
    // A "logs" message; an empty text leaves the "logs" key out.
    Status logs(std::string_view command_id, std::string_view text);
    Status heartbeat(Inventory inv, Telemetry tel, AppState app, std::vector<Container> containers);

    // Encodes and writes one message, waiting for the write's outcome.
    Status send(const Outbound& msg);

private:
    std::shared_ptr<Conn> conn_;
    Context ctx_;
    Duration send_timeout_;
};

}  // namespace ravo::cloud
