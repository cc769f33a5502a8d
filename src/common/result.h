// Result<T>: a value or an error, so failures from outside the program are
// returned instead of thrown. Status is Result<void>.
#ifndef CORVANE_COMMON_RESULT_H_
#define CORVANE_COMMON_RESULT_H_

#include <string>
#include <utility>
#include <variant>

namespace corvane {

// A plain error carrying only its text; typed errors (CorvaneError,
// ErrorResult) travel in their own Result instantiations.
struct Error {
  std::string message;
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(data_); }
  E& error() { return std::get<1>(data_); }

 private:
  std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }
  E& error() { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

template <typename E = Error>
using Status = Result<void, E>;

inline Status<> OkStatus() { return {}; }

}  // namespace corvane

#endif  // CORVANE_COMMON_RESULT_H_
