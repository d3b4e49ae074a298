/*
 * Prints and flushes the diagnostic before throwing, because the throw moves the message away and
 * might go uncaught.
 */
#include "game/failure.h"

#include <cstdio>
#include <utility>

namespace kelmo {

void fail_internal(std::string message, SourceLocation where) {
  std::fprintf(stderr, "kelmo: internal failure at %s:%u in %s: %s\n", where.file, where.line,
               where.function, message.c_str());
  std::fflush(stderr);
  throw InternalFailure{std::move(message), where};
}

}  // namespace kelmo
