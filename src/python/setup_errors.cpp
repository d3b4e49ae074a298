// The set-up errors of the classes, each text written once.
#include "python/setup_errors.h"

#include <utility>

namespace kelmo::python {
namespace {

// A RuntimeError with `message` whose cause is `cause`.
PendingError runtime_error_caused_by(std::string message, PendingError cause) {
  Ref exception = std::move(cause).into_exception();
  if (!exception) return PendingError::fetch();
  return PendingError::of(PyExc_RuntimeError, std::move(message), std::move(exception));
}

}  // namespace

PendingError class_setup_error(std::string_view class_name, PendingError cause) {
  std::string message = "An error occurred while initializing class ";
  message += class_name;
  return runtime_error_caused_by(std::move(message), std::move(cause));
}

PendingError attribute_setup_error(std::string_view class_name, std::string_view attribute,
                                   PendingError cause) {
  std::string message = "An error occurred while initializing `";
  message += class_name;
  message += ".";
  message += attribute;
  message += "`";
  return runtime_error_caused_by(std::move(message), std::move(cause));
}

}  // namespace kelmo::python
