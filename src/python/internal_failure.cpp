// The internal-failure exception class and the ways into it.
#include "python/internal_failure.h"

#include <cstdio>
#include <cstdlib>

#include "game/failure.h"
#include "python/once.h"

namespace kelmo::python {
namespace {

// Creates the internal-failure class on first request and keeps it in a slot for the life of the
// process, and offers two exits that do not return: fail_result for a failed interpreter call,
// abort_with when no error can be reported.
constexpr const char* kInternalFailureName = "kelmo.InternalFailure";
constexpr const char* kInternalFailureDoc =
    "Signals an internal failure of the kelmo extension: a broken invariant inside it.\n"
    "\n"
    "Like SystemExit it derives directly from BaseException, so that `except Exception` does\n"
    "not catch it; it is meant to propagate to the top and end the interpreter.";

}  // namespace

Ref internal_failure_class() {
  static OnceSlot slot;
  return slot.get([] {
    return Ref::steal(PyErr_NewExceptionWithDoc(kInternalFailureName, kInternalFailureDoc,
                                                PyExc_BaseException, nullptr));
  });
}

void fail_result(const char* what) {
  // Cleared first, so that the Python error is not still set while the internal failure travels
  // up.
  PyErr_Clear();
  kelmo::fail_internal(what);
}

void abort_with(const char* line) noexcept {
  std::fputs(line, stderr);
  // abort() need not flush open streams, so the line is pushed out before it.
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelmo::python
