#pragma once

#include <string>

namespace diamonds {

// The kind of failure that an error number of a failed write names, as the failure line shows it.
[[nodiscard]] const char* failure_kind(int error) noexcept;

// A write to a stream that failed. Raised where the write fails, handled once at the top.
struct write_failure {
  const char* stream;     // "<stdout>"
  const char* operation;  // "commitBuffer"
  int error;

  [[nodiscard]] const char* kind() const noexcept { return failure_kind(error); }

  // "<stdout>: commitBuffer: hardware fault (Input/output error)"
  [[nodiscard]] std::string text() const;
};

}  // namespace diamonds
