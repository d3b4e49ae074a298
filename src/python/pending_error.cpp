// Pending errors and the hand-over.
#include "python/pending_error.h"

#include "python/internal_failure.h"

namespace kelmo::python {
namespace {

// Moves errors between the interpreter and C++ code. fetch takes the raised exception out of the
// interpreter, and restore puts an error back, making its object through into_exception if none
// exists yet. In between, an error holds either raised_ or a type with a message, and the methods
// test raised_ first. The && methods use the error up, so it must not be read afterwards.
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
  PyErr_NormalizeException(&type, &value, &traceback);
  // Only the value is kept, so the traceback is stored on it before its own reference is dropped.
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

PendingError PendingError::internal(std::string message) {
  PendingError error;
  error.message_ = message.empty() ? std::string(kGenericInternalFailure) : std::move(message);
  return error;
}

// An internal failure has no type_ and so matches nothing until it has been raised and fetched.
bool PendingError::is_exactly(PyObject* type) const {
  if (raised_) return reinterpret_cast<PyObject*>(Py_TYPE(raised_.get())) == type;
  return type_ != nullptr && type_ == type;
}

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
  return of_text(reinterpret_cast<PyObject*>(Py_TYPE(raised_.get())), std::move(text),
                 Ref::steal(PyException_GetCause(raised_.get())));
}

// An exception that was already raised comes back as the same object, traceback included.
// Otherwise the type is called with the text as its one argument.
Ref PendingError::into_exception() && {
  if (raised_) return std::move(raised_);
  Ref type;
  if (type_ != nullptr) {
    type = Ref::share(type_);
  } else {
    type = internal_failure_class();
    // Empty means that the error from creating the class is now set; callers must fetch it or let
    // it stand.
    if (!type) return {};
  }
  Ref text = text_ ? std::move(text_)
                   : Ref::steal(PyUnicode_FromStringAndSize(
                         message_.data(), static_cast<Py_ssize_t>(message_.size())));
  if (!text) return {};
  PyObject* const arguments[] = {text.get()};
  Ref exception = Ref::steal(PyObject_Vectorcall(type.get(), arguments, 1, nullptr));
  if (!exception) return {};
  if (cause_) PyException_SetCause(exception.get(), cause_.release());
  return exception;
}

void PendingError::restore() && {
  if (raised_) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised_.release());
#else
    PyObject* value = raised_.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
    return;
  }
  // Raised like a `raise` statement would, so the exception being handled becomes the context.
  Ref exception = std::move(*this).into_exception();
  // The error from the failed attempt is already set, so the call still ends with an exception.
  if (!exception) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

PyObject* hand_over(Outcome<Ref>&& outcome) noexcept {
  try {
    // release() passes the one reference to the interpreter, so the outcome's destructor has
    // nothing left to drop.
    if (outcome.ok()) return outcome.value().release();
    std::move(outcome.error()).restore();
    return nullptr;
  } catch (...) {
    abort_with("kelmo: fatal: failure while handing a call's outcome to the interpreter\n");
  }
}

}  // namespace kelmo::python
