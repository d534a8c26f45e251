// The one logger: JSON objects, one per line, "time", "level", "msg", then attributes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace ravo::log {

// One attribute: text, integer, flag, error (its message), point in time or span of
// time (whole nanoseconds).
class Attr {
public:
    Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
    Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
    Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Attr(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
    template <std::same_as<bool> B>
    Attr(std::string_view k, B v) : key(k), value(v) {}
    Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
    Attr(std::string_view k, const Time& t) : key(k), value(t) {}
    template <class Rep, class Period>
    Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
        : key(k), value(Span{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}) {}

    struct Span {
        std::int64_t ns;
    };
    std::string_view key;
    std::variant<std::string, std::int64_t, bool, Time, Span> value;
};

enum class Level { Info, Warn, Error };

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;
    // Writes each line whole to standard output. When that is the journal's stream
    // (JOURNAL_STREAM names it), each line starts with the level's "<N>" prefix, which
    // the journal takes as the line's priority and strips.
    Logger();
    explicit Logger(Sink sink) : sink_(std::move(sink)) {}

    void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Info, msg, attrs); }
    void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Warn, msg, attrs); }
    void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { write(Level::Error, msg, attrs); }
    void write(Level lvl, std::string_view msg, std::initializer_list<Attr> attrs) const;

    // The line as it would be written at `now` (without the line end).
    static std::string format(const Time& now, Level lvl, std::string_view msg, std::initializer_list<Attr> attrs);

private:
    Sink sink_;
    bool journal_ = false;
};

// A logger that writes nowhere, for components made without one.
const Logger& discard();

}  // namespace ravo::log
