// The errors of argument handling that more than one converter or binder raises.
#pragma once

#include <Python.h>

#include <string_view>

#include "python/pending_error.h"

namespace kelmo::python {

// "'T' object is not an instance of 'TARGET'" (or the None form) as a TypeError.
PendingError cast_error(PyObject* object, std::string_view target);

// A TypeError from converting argument `name` gets the argument's name in front; any other
// error passes unchanged.
PendingError rewrap_argument_error(std::string_view name, PendingError error);

}  // namespace kelmo::python
