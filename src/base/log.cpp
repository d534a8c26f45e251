#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/json.h"

namespace ravo::log {
namespace {

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

Logger::Logger() {
    // One write per line, under a lock, so lines from several threads never mix and a
    // pipe to the service manager gets each line at once.
    auto mu = std::make_shared<std::mutex>();
    sink_ = [mu](std::string_view line) {
        std::lock_guard lk(*mu);
        write_all(STDOUT_FILENO, line);
    };
}

std::string Logger::format(const Time& now, Level lvl, std::string_view msg, std::initializer_list<Attr> attrs) {
    std::string out;
    out.reserve(128);
    json::Writer::Options opt;
    opt.escape_html = false;  // log lines are read by people and tools, not embedded in pages
    json::Writer w(out, opt);
    w.begin_object();
    w.key("time");
    w.time(now);
    w.key("level");
    w.string(lvl == Level::Info ? "INFO" : lvl == Level::Warn ? "WARN" : "ERROR");
    w.key("msg");
    w.string(msg);
    for (const auto& a : attrs) {
        w.key(a.key);
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    w.string(v);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    w.int64(v);
                } else if constexpr (std::is_same_v<V, bool>) {
                    w.boolean(v);
                } else if constexpr (std::is_same_v<V, Time>) {
                    w.time(v);
                } else {
                    w.int64(v.ns);
                }
            },
            a.value);
    }
    w.end_object();
    return out;
}

void Logger::write(Level lvl, std::string_view msg, std::initializer_list<Attr> attrs) const {
    std::string line = format(Time::now_local(), lvl, msg, attrs);
    line += '\n';
    sink_(line);
}

const Logger& discard() {
    static const Logger* l = new Logger([](std::string_view) {});
    return *l;
}

}  // namespace ravo::log
