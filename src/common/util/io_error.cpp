/*
 * Defines the store's error type: a std::error_code plus optional detail text, with a category of
 * its own for invalid data. Codes come from errno through the generic category, or from the
 * io_errc enum. kind_name() maps a code to a short kind name by testing it against a table of
 * std::errc conditions. debug() joins the kind, the numeric value and the message into one line.
 */
#include "kiv/io_error.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include "kiv/tracked.hpp"

namespace kiv {
namespace {

class IoCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "kiv.io"; }
  [[nodiscard]] std::string message(int value) const override {
    // io_errc has one value, so any other integer in this category falls through to the generic
    // text.
    switch (static_cast<io_errc>(value)) {
      case io_errc::invalid_data:
        return "invalid data";
    }
    return "unknown kiv.io error";
  }
};

struct KindName {
  std::errc condition;
  const char* name;
};

// Named kinds of the errors the store meets; everything else is "Other".
constexpr std::array kKindNames{
    KindName{std::errc::no_such_file_or_directory, "NotFound"},
    KindName{std::errc::permission_denied, "PermissionDenied"},
    KindName{std::errc::operation_not_permitted, "PermissionDenied"},
    KindName{std::errc::file_exists, "AlreadyExists"},
    KindName{std::errc::directory_not_empty, "DirectoryNotEmpty"},
    KindName{std::errc::is_a_directory, "IsADirectory"},
    KindName{std::errc::not_a_directory, "NotADirectory"},
    KindName{std::errc::read_only_file_system, "ReadOnlyFilesystem"},
    KindName{std::errc::no_space_on_device, "StorageFull"},
    KindName{std::errc::broken_pipe, "BrokenPipe"},
    KindName{std::errc::interrupted, "Interrupted"},
    KindName{std::errc::timed_out, "TimedOut"},
    KindName{std::errc::invalid_argument, "InvalidInput"},
    KindName{std::errc::cross_device_link, "CrossesDevices"},
    KindName{std::errc::resource_unavailable_try_again, "WouldBlock"},
    KindName{std::errc::not_enough_memory, "OutOfMemory"},
};

}  // namespace

const std::error_category& io_category() noexcept {
  // There is one function-local instance because categories compare by address, so every code of
  // this category must refer to this same object.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(io_errc e) noexcept { return {static_cast<int>(e), io_category()}; }

IoError::IoError(std::error_code code, std::string detail)
    : code_(code), detail_(std::move(detail)) {}

IoError IoError::from_errno(int err, std::string detail) {
  return IoError(std::error_code(err, std::generic_category()), std::move(detail));
}

IoError IoError::invalid_data(std::string detail) {
  return IoError(make_error_code(io_errc::invalid_data), std::move(detail));
}

// Detail text, when present, replaces the category's message rather than adding to it.
std::string IoError::message() const { return detail_.empty() ? code_.message() : detail_; }

std::string IoError::kind_name() const {
  // This is checked first because the table holds only std::errc conditions, and a code of this
  // category matches none of them.
  if (code_ == io_errc::invalid_data) return "InvalidData";
  for (const auto& [condition, name] : kKindNames) {
    // Comparing a code with a std::errc goes through the categories' equivalence, so a
    // system-category code can match when its category maps it to that condition. The first match
    // wins.
    if (code_ == condition) return name;
  }
  return "Other";
}

std::string IoError::debug() const {
  return "IoError { kind: " + kind_name() + ", code: " + std::to_string(code_.value()) +
         ", message: " + quoted_form(message()) + " }";
}

}  // namespace kiv
