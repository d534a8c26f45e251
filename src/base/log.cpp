/*
 * Turns a log call into one line of JSON and hands it to a sink. write() takes the local time, has
 * format() build the object, puts the priority prefix in front when the journal is listening, and
 * adds the line end last, so the sink gets a complete line in one call. Whether prefixes are used
 * is settled once, when a default Logger is built; a Logger given its own sink never adds them.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/json.h"

namespace ravo::log {
namespace {

void write_all(int fd, std::string_view s) {
    // A write may take only part of the line, so the rest is sent again. An interrupted call is
    // retried; any other error drops what is left.
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
}

// True when JOURNAL_STREAM holds "device:inode" of what standard output is.
bool stdout_is_journal() {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    const std::string_view text(env);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    const char* end = text.data() + text.size();
    auto d = std::from_chars(text.data(), text.data() + colon, dev);
    auto i = std::from_chars(text.data() + colon + 1, end, ino);
    // Both numbers must fill their whole side of the colon: "8:1234" passes, "8:12x" and "8:" do
    // not.
    if (d.ec != std::errc{} || d.ptr != text.data() + colon || i.ec != std::errc{} || i.ptr != end) return false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    // Child processes inherit the variable even when their output is redirected, so its presence
    // alone proves nothing.
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view journal_prefix(Level lvl) {
    switch (lvl) {
        case Level::Error: return "<3>";
        case Level::Warn: return "<4>";
        case Level::Info: break;
    }
    return "<6>";
}

}  // namespace

Logger::Logger() : journal_(stdout_is_journal()) {
    // One write per line, under a lock, so lines from several threads never mix and a
    // pipe to the service manager gets each line at once.
    auto mu = std::make_shared<std::mutex>();
    // std::function needs a copyable callable and a mutex is not one; through the shared pointer,
    // copies of a Logger also share one lock.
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
                    // Only Span is left here: 1.5 ms is written as 1500000.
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
    if (journal_) line.insert(0, journal_prefix(lvl));
    line += '\n';
    sink_(line);
}

const Logger& discard() {
    // Never deleted, so the reference stays usable while other statics are destroyed at exit.
    static const Logger* l = new Logger([](std::string_view) {});
    return *l;
}

}  // namespace ravo::log
