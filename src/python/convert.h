// One converter per kind of argument, chosen by the type that the operation takes: text as the
// str's own UTF-8 bytes (std::string_view), a Player member as its value, and an unsigned 32-bit
// depth (std::uint32_t). A converter reports its failure unprefixed; the call wrapper adds the
// argument's name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "game/types.h"
#include "python/pending_error.h"

namespace kelmo::python {

template <class T>
struct Converter;

template <>
struct Converter<std::string_view> {
  // The bytes are the interpreter's cached copy, valid while the caller holds the str.
  static Outcome<std::string_view> convert(PyObject* object);
};

template <>
struct Converter<kelmo::Player> {
  static Outcome<kelmo::Player> convert(PyObject* object);
};

template <>
struct Converter<std::uint32_t> {
  // May run the object's __index__, and so any Python code.
  static Outcome<std::uint32_t> convert(PyObject* object);
};

}  // namespace kelmo::python
