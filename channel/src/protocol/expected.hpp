// std::expected for every compiler the project builds with.
// g++ 12 ships it; clang 14 (used only for the fuzz build) cannot compile libstdc++'s version,
// so there a minimal stand-in with the same names and the subset this code uses is provided.
#pragma once

#include <utility>
#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <variant>

namespace std {

// Wrapping the error in its own type lets expected tell a failure from a value even when T and E
// are the same type.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Lets callers write unexpected(e) and have E deduced from the argument.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // A default-constructed result is a success holding a value-initialized T, not an error.
  constexpr expected() : v_(std::in_place_index<0>) {}
  // The is_same_v test keeps this greedy template from taking a non-const expected as its
  // argument, which would otherwise beat the copy constructor.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, expected>>>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Alternatives are picked by index, not type, so variant<T, E> still works when both are the
  // same.
  template <class G>
  constexpr expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  // Goes through std::get, so reading the value of a failed result throws std::bad_variant_access
  // here.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // The fallback is evaluated by the caller even on success, and the stored value is copied out.
  template <class U>
  constexpr T value_or(U&& u) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(u)); }

 private:
  std::variant<T, E> v_;
};

// With no value to store, the ok_ flag alone decides the state. E must be default-constructible,
// because a success still carries an empty e_.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(unexpected<G> u) : e_(std::move(u.error())), ok_(false) {}
  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace std
#endif
