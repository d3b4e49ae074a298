// The errors of setting up the module's classes: each failure becomes a RuntimeError that names
// what was being set up, caused by the error that stopped it.
#pragma once

#include <string>
#include <string_view>

#include "python/pending_error.h"

namespace kelmo::python {

// "An error occurred while initializing class NAME", caused by `cause`.
PendingError class_setup_error(std::string_view class_name, PendingError cause);

// "An error occurred while initializing `NAME.ATTRIBUTE`", caused by `cause`.
PendingError attribute_setup_error(std::string_view class_name, std::string_view attribute,
                                   PendingError cause);

}  // namespace kelmo::python
