// Once-only slots for process-wide Python values (enumeration members, cached names, the
// internal-failure class). The slow path gives up the interpreter lock before it waits for the
// slot's mutex and takes the lock back inside it, so a thread that holds the mutex and needs the
// lock and a thread that holds the lock and wants the mutex can never wait on each other. A
// failed creation leaves the slot empty so that a later request tries again.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

#include "python/ref.h"

namespace kelmo::python {

class OnceSlot {
 public:
  constexpr OnceSlot() = default;
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // `create` returns a new reference, or an empty Ref with a Python error set. The result is a
  // new reference to the slot's value, or empty with the creation's error set.
  template <class Create>
  Ref get(Create&& create) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return Ref::share(value);
    return get_slow(create);
  }

 private:
  template <class Create>
  Ref get_slow(Create& create) {
    PyThreadState* thread = PyEval_SaveThread();
    std::lock_guard lock(mutex_);
    PyEval_RestoreThread(thread);
    if (PyObject* value = value_.load(std::memory_order_acquire)) return Ref::share(value);
    Ref created = create();
    if (!created) return created;
    // The slot keeps a reference of its own: its value lives until the process ends.
    PyObject* value = created.release();
    value_.store(value, std::memory_order_release);
    return Ref::share(value);
  }

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace kelmo::python
