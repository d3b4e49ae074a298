// The layout shared by every instance of the module's classes: the object header, the plain
// value the instance stands for (a board's cells, a member's byte), then the borrow counter.
// Also the allocation, deallocation and checked cast that every class uses.
#pragma once

#include <Python.h>

#include <new>
#include <string_view>
#include <type_traits>

#include "python/argument_errors.h"
#include "python/borrow.h"
#include "python/pending_error.h"
#include "python/ref.h"

namespace kelmo::python {

template <class Value>
struct Instance {
  PyObject_HEAD Value value;
  BorrowCounter borrow;
};

// Per value type: its class object accessor and the class name that cast errors expect.
//   static Outcome<PyTypeObject*> get();
//   static constexpr std::string_view name;
template <class Value>
struct InstanceClass;

template <class Value>
Instance<Value>* as_instance(PyObject* object) {
  return reinterpret_cast<Instance<Value>*>(object);
}

// The instance, when `object` is of the value's class or a subclass; else the cast error.
template <class Value>
Outcome<Instance<Value>*> instance_of(PyObject* object) {
  Outcome<PyTypeObject*> type = InstanceClass<Value>::get();
  if (!type.ok()) return std::move(type.error());
  if (!PyObject_TypeCheck(object, type.value()))
    return cast_error(object, InstanceClass<Value>::name);
  return as_instance<Value>(object);
}

// A new instance of `type` holding `value`, free of borrows; empty with the allocator's error.
template <class Value>
Ref new_instance(PyTypeObject* type, const Value& value) {
  static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Value>);
  // Through PyType_GetSlot: the limited API keeps the type object's layout hidden.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  Ref object = Ref::steal(alloc(type, 0));
  if (!object) return object;
  Instance<Value>* instance = as_instance<Value>(object.get());
  new (&instance->value) Value(value);
  new (&instance->borrow) BorrowCounter(0);
  return object;
}

// Instances own nothing but themselves; the reference they hold on their class goes last.
template <class Value>
void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace kelmo::python
