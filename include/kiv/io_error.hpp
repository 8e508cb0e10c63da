// kiv/io_error.hpp - the I/O error carried by every layer of the store.
//
// An IoError is a system error code plus an optional text that says more than
// the code can (which file, which step). It is a plain value: copy it, compare
// it, render it.
#pragma once

#include <string>
#include <system_error>

namespace kiv {

// Error conditions of the store that the operating system has no code for.
enum class io_errc {
  // Data that was read does not have the form it must have (for example a
  // settings file that is not a JSON object, which the store refuses to
  // overwrite), or a value cannot be written in the required form.
  invalid_data = 1,
};

const std::error_category& io_category() noexcept;
std::error_code make_error_code(io_errc e) noexcept;

class IoError {
 public:
  IoError() = default;
  explicit IoError(std::error_code code, std::string detail = {});

  // The error of a failed system call; `err` is the errno value it left.
  static IoError from_errno(int err, std::string detail = {});
  static IoError invalid_data(std::string detail);

  [[nodiscard]] const std::error_code& code() const noexcept { return code_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

  // The error's own message: the detail when there is one, otherwise the
  // system's description of the code ("No such file or directory").
  [[nodiscard]] std::string message() const;

  // A short name of the kind of error, independent of the code's category:
  // "NotFound", "PermissionDenied", "AlreadyExists", "InvalidData", ... and
  // "Other" for everything without a name of its own.
  [[nodiscard]] std::string kind_name() const;

  // Structured description for diagnostics:
  //   IoError { kind: NotFound, code: 2, message: "No such file or directory" }
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  std::error_code code_;
  std::string detail_;
};

}  // namespace kiv

template <>
struct std::is_error_code_enum<kiv::io_errc> : std::true_type {};
