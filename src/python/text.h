// Text between the core and the interpreter: reading a str as UTF-8, and the one way results
// are made from the core's ASCII texts.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "python/ref.h"

namespace kelmo::python {

// The UTF-8 form of a str, or nullopt with the interpreter's error set.
std::optional<std::string_view> utf8_of(PyObject* text);

// A new str of the ASCII bytes `ascii`; failing to make it is an internal failure. Latin-1
// decoding copies the bytes straight into a new compact str, with none of UTF-8's decoding
// steps: the cheapest path from bytes to a str that the limited API offers.
Ref ascii_str(std::string_view ascii);

// A new int; failing to make it is an internal failure.
Ref make_int(long long value);

}  // namespace kelmo::python
