// Pending errors, the argument error rules, the internal-failure class and the hand-over.
#include "python/errors.h"

#include <cstdio>
#include <cstdlib>

#include "game/failure.h"
#include "python/once.h"

namespace kelmo::python {
namespace {

// Carries a failure from where it happens to the interpreter, either as an exception object
// already raised or as a type and message whose object is made late. While carried, the error is
// not set in the interpreter, so other API calls can run in between. Argument checks build or
// reword such errors, and hand_over ends a call by returning the result or restoring the error. A
// result that cannot be made goes another way: fail_result drops the interpreter's error and calls
// kelmo::fail_internal. Code here that touches Python objects needs the interpreter lock held.
constexpr const char* kInternalFailureName = "kelmo.InternalFailure";
constexpr const char* kInternalFailureDoc =
    "Signals an internal failure of the kelmo extension: a broken invariant inside it.\n"
    "\n"
    "Like SystemExit it derives directly from BaseException, so that `except Exception` does\n"
    "not catch it; it is meant to propagate to the top and end the interpreter.";
constexpr const char* kGenericInternalFailure = "internal failure in the kelmo extension";

}  // namespace

PendingError PendingError::fetch() {
#if PY_VERSION_HEX >= 0x030C0000
  Ref raised = Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may be null or a bare argument while only the type is set; normalizing makes
  // it an exception instance, which is what raised_ must hold. With no error set, all three stay
  // null.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref raised = Ref::steal(value);
#endif
  // The interpreter's own answer to a failure reported without an exception.
  if (!raised) return of(PyExc_SystemError, "error return without exception set");
  PendingError error;
  error.raised_ = std::move(raised);
  return error;
}

// type_ is a plain pointer without a reference of its own, so the type must outlive the error, as
// the built-in exceptions do.
PendingError PendingError::of(PyObject* type, std::string message, Ref cause) {
  PendingError error;
  error.type_ = type;
  error.message_ = std::move(message);
  error.cause_ = std::move(cause);
  return error;
}

PendingError PendingError::of_text(PyObject* type, Ref text, Ref cause) {
  PendingError error;
  error.type_ = type;
  error.text_ = std::move(text);
  error.cause_ = std::move(cause);
  return error;
}

// type_ stays null, which into_exception reads as the internal-failure class, so that class need
// not exist yet.
PendingError PendingError::internal(std::string message) {
  PendingError error;
  error.message_ = message.empty() ? std::string(kGenericInternalFailure) : std::move(message);
  return error;
}

bool PendingError::is_exactly(PyObject* type) const {
  if (raised_) return reinterpret_cast<PyObject*>(Py_TYPE(raised_.get())) == type;
  return type_ != nullptr && type_ == type;
}

// A message still held as bytes is extended in place, keeping type and cause. Otherwise a new text
// is joined: "argument 'x': " and "bad" give "argument 'x': bad". If a step fails, that step's own
// error is returned instead.
PendingError PendingError::prefixed(std::string_view prefix) && {
  if (!raised_ && !text_) {
    message_.insert(0, prefix);
    return std::move(*this);
  }
  // Through str objects: the text may hold lone surrogates, which have no UTF-8 form.
  Ref original = raised_ ? Ref::steal(PyObject_Str(raised_.get())) : std::move(text_);
  if (!original) return fetch();
  Ref head = Ref::steal(
      PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size())));
  if (!head) return fetch();
  Ref text = Ref::steal(PyUnicode_Concat(head.get(), original.get()));
  if (!text) return fetch();
  if (!raised_) return of_text(type_, std::move(text), std::move(cause_));
  // The exception object is made anew later from type and text, so the original's traceback and
  // extra arguments do not carry over; its cause is passed on explicitly.
  return of_text(reinterpret_cast<PyObject*>(Py_TYPE(raised_.get())), std::move(text),
                 Ref::steal(PyException_GetCause(raised_.get())));
}

Ref PendingError::into_exception() && {
  if (raised_) return std::move(raised_);
  Ref type;
  if (type_ != nullptr) {
    type = Ref::share(type_);
  } else {
    type = internal_failure_class();
    if (!type) return {};
  }
  Ref text = text_ ? std::move(text_)
                   : Ref::steal(PyUnicode_FromStringAndSize(
                         message_.data(), static_cast<Py_ssize_t>(message_.size())));
  if (!text) return {};
  PyObject* const arguments[] = {text.get()};
  Ref exception = Ref::steal(PyObject_Vectorcall(type.get(), arguments, 1, nullptr));
  if (!exception) return {};
  // SetCause steals the reference, hence release().
  if (cause_) PyException_SetCause(exception.get(), cause_.release());
  return exception;
}

void PendingError::restore() && {
  if (raised_) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised_.release());
#else
    PyObject* value = raised_.release();
    // PyErr_Restore steals all three references. The type is only borrowed from the value and
    // needs a new one, while GetTraceback already returns a new one or null.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
    return;
  }
  // Raised like a `raise` statement would, so the exception being handled becomes the context.
  Ref exception = std::move(*this).into_exception();
  if (!exception) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) return std::nullopt;
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

// For the int 5 and target "Board" the text is "'int' object is not an instance of 'Board'". None
// is named by its value rather than its type.
PendingError cast_error(PyObject* object, std::string_view target) {
  std::string message;
  if (object == Py_None) {
    message = "'None' is not an instance of '";
  } else {
    message = "'";
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    std::optional<std::string_view> text;
    if (name && PyUnicode_Check(name.get())) text = utf8_of(name.get());
    if (text) {
      message += *text;
    } else {
      // A failed name lookup or UTF-8 conversion leaves an error set; it must go, since the cast
      // error replaces it.
      PyErr_Clear();
      message += "<failed to extract type name>";
    }
    message += "' object is not an instance of '";
  }
  message += target;
  message += "'";
  return PendingError::of(PyExc_TypeError, std::move(message));
}

PendingError rewrap_argument_error(std::string_view name, PendingError error) {
  // Only a plain TypeError gains the argument's name. Subclasses pass unchanged, as prefixed would
  // rebuild them from a single string, which their constructors may not accept.
  if (!error.is_exactly(PyExc_TypeError)) return error;
  std::string prefix = "argument '";
  prefix += name;
  prefix += "': ";
  return std::move(error).prefixed(prefix);
}

Ref internal_failure_class() {
  static OnceSlot slot;
  return slot.get([] {
    return Ref::steal(PyErr_NewExceptionWithDoc(kInternalFailureName, kInternalFailureDoc,
                                                PyExc_BaseException, nullptr));
  });
}

PendingError runtime_error_caused_by(std::string message, PendingError cause) {
  Ref exception = std::move(cause).into_exception();
  // If the cause's object cannot be made, the error from that attempt is set and is returned in
  // place of the RuntimeError.
  if (!exception) return PendingError::fetch();
  return PendingError::of(PyExc_RuntimeError, std::move(message), std::move(exception));
}

void abort_with(const char* line) noexcept {
  std::fputs(line, stderr);
  std::fflush(stderr);
  std::abort();
}

PyObject* hand_over(Outcome<Ref>&& outcome) noexcept {
  try {
    if (outcome.ok()) return outcome.value().release();
    std::move(outcome.error()).restore();
    return nullptr;
  } catch (...) {
    // Nothing may unwind into the interpreter's C frames, so any C++ exception ends the process
    // here.
    abort_with("kelmo: fatal: failure while handing a call's outcome to the interpreter\n");
  }
}

void fail_result(const char* what) {
  PyErr_Clear();
  kelmo::fail_internal(what);
}

// The bytes must be valid UTF-8; a decoding error ends in fail_result just as a lack of memory
// does.
Ref make_str(std::string_view text) {
  Ref result =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!result) fail_result("could not create a str result");
  return result;
}

Ref make_int(long long value) {
  Ref result = Ref::steal(PyLong_FromLongLong(value));
  if (!result) fail_result("could not create an int result");
  return result;
}

}  // namespace kelmo::python
