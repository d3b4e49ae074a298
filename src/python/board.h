// The Board class: a Python object holding the 12 cells of one game by value.
#pragma once

#include <Python.h>

#include <string_view>

#include "game/types.h"
#include "python/instance.h"
#include "python/pending_error.h"

namespace kelmo::python {

using BoardObject = Instance<kelmo::Board>;

// The process-wide class object, created on first call and never destroyed.
Outcome<PyTypeObject*> board_class();

template <>
struct InstanceClass<kelmo::Board> {
  static constexpr std::string_view name = "Board";
  static Outcome<PyTypeObject*> get() { return board_class(); }
};

}  // namespace kelmo::python
