// Internal failures: a broken invariant inside the core. The diagnostic goes to stderr at the
// point of failure, with its source location; the value is then thrown so that the Python layer
// can release what it holds and raise its internal-failure exception. Rule rejections are never
// reported this way: they are values (see rules.h).
#pragma once

#include <source_location>
#include <string>

namespace kelmo {

struct InternalFailure {
  std::string message;
  std::source_location where;
};

[[noreturn]] void fail_internal(std::string message,
                                std::source_location where = std::source_location::current());

}  // namespace kelmo
