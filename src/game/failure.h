// Internal failures: a broken invariant inside the core. The diagnostic goes to stderr at the
// point of failure, with its source location; the value is then thrown so that the Python layer
// can release what it holds and raise its internal-failure exception. Rule rejections are never
// reported this way: they are values (see rules.h).
#pragma once

#include <string>

namespace kelmo {

// Where a failure arose. The compiler builtins rather than std::source_location: clang 14 with
// libstdc++ 12 (the fuzzing toolchain) has no std::source_location.
struct SourceLocation {
  const char* file;
  unsigned line;
  const char* function;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
};

struct InternalFailure {
  std::string message;
  SourceLocation where;
};

[[noreturn]] void fail_internal(std::string message,
                                SourceLocation where = SourceLocation::current());

}  // namespace kelmo
