#include "game/failure.h"

#include <cstdio>
#include <utility>

namespace kelmo {

void fail_internal(std::string message, std::source_location where) {
  std::fprintf(stderr, "kelmo: internal failure at %s:%u in %s: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), message.c_str());
  std::fflush(stderr);
  throw InternalFailure{std::move(message), where};
}

}  // namespace kelmo
