#pragma once

#include <string>
#include <utility>
#include <variant>

namespace host {

// Why a set-up or control step failed: a sentence for the log or the user.
struct Error {
    std::string message;
};

// The outcome of a set-up or control step: its value, or why it failed. The camera interface
// keeps its own bool and cmio::Error*, and the frame path its counters; everything else that can
// fail returns one of these.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
    Result(Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return outcome_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() & { return std::get<0>(outcome_); }
    const T& value() const& { return std::get<0>(outcome_); }
    T&& value() && { return std::get<0>(std::move(outcome_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Only when !ok().
    const Error& error() const { return std::get<1>(outcome_); }

  private:
    std::variant<T, Error> outcome_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Only when !ok().
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool ok_ = true;
};

// A failure, for `return host::failure("…")` in a function returning a Result.
inline Error failure(std::string message) {
    return Error{std::move(message)};
}

}  // namespace host
