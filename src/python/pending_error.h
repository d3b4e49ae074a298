// Errors on their way from the point of failure to the call wrapper. A PendingError is either an
// exception the interpreter has already raised (taken over, so none stays set meanwhile) or an
// exception type with its message, whose object is made only when the error is handed over. An
// Outcome is a value or a PendingError; hand_over is the last step of every call, handing the
// result or the error over to the interpreter.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "python/ref.h"

namespace kelmo::python {

class PendingError {
 public:
  // Takes over the exception the interpreter has raised (a SystemError if there is none).
  static PendingError fetch();
  // An exception of the built-in `type` with `message` (UTF-8) as its only argument.
  static PendingError of(PyObject* type, std::string message, Ref cause = {});
  // The same with the message already a str, for texts that have no UTF-8 form.
  static PendingError of_text(PyObject* type, Ref text, Ref cause = {});
  // The internal-failure exception; a generic text stands in for an empty message.
  static PendingError internal(std::string message);

  // Type identity, not a subclass test.
  bool is_exactly(PyObject* type) const;

  // The same error with its message prefixed, and the original's cause as the only cause.
  PendingError prefixed(std::string_view prefix) &&;

  // The exception object (new reference), or empty with the error of making it set.
  Ref into_exception() &&;

  // Raises the error in the interpreter.
  void restore() &&;

 private:
  PendingError() = default;

  Ref raised_;                // set for an exception the interpreter raised
  PyObject* type_ = nullptr;  // otherwise the type; nullptr for the internal-failure class
  std::string message_;
  Ref text_;  // the message as a str, when it was made as one
  Ref cause_;
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(PendingError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return *std::get_if<0>(&state_); }
  PendingError& error() { return *std::get_if<1>(&state_); }

 private:
  std::variant<T, PendingError> state_;
};

// The last step of every call: the result as a new reference, or nullptr with the error raised.
PyObject* hand_over(Outcome<Ref>&& outcome) noexcept;

}  // namespace kelmo::python
