// Argument binding as data: each method has a ParamSpec (its full name for messages and its
// parameter names, all required, none positional-only or keyword-only), and one binder matches
// a call's positional and keyword arguments against it and produces every binding message. It
// serves both the fast-call convention of methods and the (tuple, dict) one of tp_new.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

#include "python/pending_error.h"

namespace kelmo::python {

struct ParamSpec {
  const char* full_name;  // "Board.play()"
  std::span<const char* const> names;
};

inline constexpr std::size_t kMaxParams = 3;

// The bound arguments in parameter order, borrowed from the caller for the length of the call.
using BoundArgs = std::array<PyObject*, kMaxParams>;

// `nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET; keyword values follow the positional ones.
Outcome<BoundArgs> bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames);

// `args` is a tuple, `kwargs` a dict or nullptr.
Outcome<BoundArgs> bind_tuple(const ParamSpec& spec, PyObject* args, PyObject* kwargs);

}  // namespace kelmo::python
