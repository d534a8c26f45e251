// Blocking calls over Asio with a Context: the caller starts asynchronous operations on
// its own io_context and runs it here; when the Context ends, `on_cancel` runs on the
// io_context's thread (close the sockets, cancel the timers) so the operations finish.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>

#include "base/context.h"

namespace ravo::io {

// Runs `io` on the calling thread until it has no more work. Answers the Context's
// error when it ended meanwhile, so callers report cancellation rather than the
// "operation aborted" of the sockets they closed.
inline Status run(boost::asio::io_context& io, const Context& ctx, std::function<void()> on_cancel) {
    auto hook = ctx.on_cancel([&io, &on_cancel] { boost::asio::post(io, [&on_cancel] { on_cancel(); }); });
    io.run();
    hook.reset();
    if (auto e = ctx.err()) return fail(*e);
    return {};
}

}  // namespace ravo::io
