// Owning references: a Ref holds one strong reference and drops it when it goes away, so every
// path out of a function releases what it took. Move-only, like the reference it stands for.
#pragma once

#include <Python.h>

#include <utility>

namespace kelmo::python {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref moved(std::move(other));
    std::swap(object_, moved.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (nullptr stays empty).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Takes a new reference to an object the caller only borrows.
  static Ref share(PyObject* object) { return Ref(Py_XNewRef(object)); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller, as the C API expects of a result.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace kelmo::python
