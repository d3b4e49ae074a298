// The cast error and the rewrap rule of argument errors.
#include "python/argument_errors.h"

#include <optional>
#include <string>

#include "python/text.h"

namespace kelmo::python {

// A str given where "list" is wanted yields "'str' object is not an instance of 'list'".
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
      // A failed name lookup can leave its own Python error pending; it is cleared so that only
      // the TypeError built here is reported.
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
  if (!error.is_exactly(PyExc_TypeError)) return error;
  // For an argument named x the prefix is "argument 'x': ", placed before the original message.
  std::string prefix = "argument '";
  prefix += name;
  prefix += "': ";
  return std::move(error).prefixed(prefix);
}

}  // namespace kelmo::python
