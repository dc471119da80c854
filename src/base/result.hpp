/*
 * A result holds either a value or an error text, and callers test it before reading either side.
 * fail() yields a plain error that converts to whichever result type the function returns, so one
 * failure can pass through functions with different value types; success() serves those with no
 * value.
 */
#pragma once
// Value-or-error-text: every fallible operation returns one of these.
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace halvane {

struct error {
  std::string text;
};

inline error fail(std::string text) { return error{std::move(text)}; }

template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  // Tells success, not the value: a result<bool> holding false still tests true.
  explicit operator bool() const { return ok(); }

  // On a failed result std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error_text() const { return std::get<1>(v_).text; }
  error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, error> v_;
};

template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(error e) : err_(std::move(e)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  // Only after a failure: on success err_ is empty and must not be dereferenced.
  const std::string& error_text() const { return err_->text; }
  error take_error() && { return std::move(*err_); }

 private:
  std::optional<error> err_;
};

inline result<void> success() { return {}; }

// Printable form for test failures: the value via operator<<, or "error: text".
template <class T>
std::ostream& operator<<(std::ostream& os, const result<T>& r) {
  if (!r.ok()) return os << "error: " << r.error_text();
  // Decided at compile time, because result<void> has no value() to print.
  if constexpr (std::is_void_v<T>) {
    return os << "ok";
  } else {
    return os << r.value();
  }
}

}  // namespace halvane
