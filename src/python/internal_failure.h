// The internal-failure side of the Python layer: the exception class that reports a broken
// invariant, the step that turns a failed interpreter call into one, and the last resort when
// even that cannot be done.
#pragma once

#include "python/ref.h"

namespace kelmo::python {

// The process-wide internal-failure exception class, created on first use; empty with an error
// set if it cannot be created.
Ref internal_failure_class();

// Clears the interpreter's error and raises an internal failure with `what`.
[[noreturn]] void fail_result(const char* what);

// A fixed line on the standard error stream, then the process ends.
[[noreturn]] void abort_with(const char* line) noexcept;

}  // namespace kelmo::python
