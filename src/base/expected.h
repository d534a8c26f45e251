// std::expected where the compiler has it (g++ builds of the agent). The fuzzing build
// uses clang 14, whose concepts support is too old for the standard library's
// <expected>; for it alone, a minimal stand-in with the same interface.
#pragma once

#include <expected>

#if defined(__cpp_lib_expected)
namespace ravo {
using std::expected;
using std::unexpected;
}  // namespace ravo
#else
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ravo {

// Marks an error on its way into an expected, so that a failure stays distinct from a value even
// when both have the same type.
template <class E>
class unexpected {
public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    const E& error() const& { return e_; }
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};

// Holds the value at variant index 0 or the error at index 1. Access goes by index, not type, so T
// and E may be the same type.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    expected()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}
    // Implicit, so a function can return a plain value that T can be built from.
    template <class U = T>
        requires std::is_constructible_v<T, U&&>
    expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}  // NOLINT
    // Also converts between error types: E is built from whatever error the wrapper carries.
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    // Unlike value(), this has no check() of its own; on a failure std::get throws
    // std::bad_variant_access.
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E& error() & { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    T value_or(U&& d) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d)); }

private:
    void check() const {
        if (!has_value()) std::abort();
    }
    std::variant<T, E> v_;
};

// With no value to hold, only the error is stored: an empty optional means success, so a
// default-constructed one is a success.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    expected() = default;
    template <class G>
    expected(unexpected<G> u) : e_(std::in_place, std::move(u).error()) {}  // NOLINT
    bool has_value() const { return !e_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (!has_value()) std::abort();
    }
    void operator*() const {}
    // Valid only after a failure: dereferencing an empty optional is undefined.
    const E& error() const& { return *e_; }
    E& error() & { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

}  // namespace ravo
#endif
