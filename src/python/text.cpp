// Text and numbers between the core and the interpreter.
#include "python/text.h"

#include "python/internal_failure.h"

namespace kelmo::python {

// Converts between C++ values and Python objects. The view from utf8_of points into the str's own
// buffer and lasts only as long as that str.
std::optional<std::string_view> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) return std::nullopt;
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

// Bytes from 0x80 up would not fail here but become the characters of the same number.
Ref ascii_str(std::string_view ascii) {
  Ref text = Ref::steal(
      PyUnicode_DecodeLatin1(ascii.data(), static_cast<Py_ssize_t>(ascii.size()), nullptr));
  if (!text) fail_result("could not create a str result");
  return text;
}

Ref make_int(long long value) {
  Ref result = Ref::steal(PyLong_FromLongLong(value));
  if (!result) fail_result("could not create an int result");
  return result;
}

}  // namespace kelmo::python
