// The call wrapper: every entry from Python runs as one straight line, bind -> receiver check ->
// borrow -> converters in parameter order -> the operation on plain values -> result or error.
// An operation is a plain function `Outcome<Ref> op(Value& or const Value&, Args...)`: the
// receiver's constness picks the borrow (const is shared, non-const exclusive), the argument
// types pick the converters. So adding a method takes a function and a method-table entry.
//
// No C++ exception leaves here into the interpreter: an internal failure becomes the
// internal-failure exception after the borrow has been released, and running out of native
// memory ends the process. The one exception is the bot's table, whose lack the operation itself
// reports as a MemoryError (board.cpp): nothing has been changed by then.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "game/failure.h"
#include "python/argument_errors.h"
#include "python/binding.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/instance.h"
#include "python/internal_failure.h"
#include "python/pending_error.h"
#include "python/ref.h"

namespace kelmo::python {

inline constexpr ParamSpec kNoParams{"", {}};

// Runs `body` (returning Outcome<Ref>) and hands its outcome to the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  Outcome<Ref> outcome = [&]() noexcept -> Outcome<Ref> {
    try {
      try {
        return body();
      } catch (kelmo::InternalFailure& failure) {
        // The diagnostic was written where the failure arose; by now every guard has unwound.
        return PendingError::internal(std::move(failure.message));
      }
    } catch (const std::bad_alloc&) {
      abort_with("kelmo: fatal: out of native memory\n");
    } catch (...) {
      abort_with("kelmo: fatal: unexpected C++ exception in a call\n");
    }
  }();
  return hand_over(std::move(outcome));
}

template <class Receiver, class... Args, std::size_t... I>
Outcome<Ref> convert_and_run(Outcome<Ref> (*operation)(Receiver, Args...), const ParamSpec& spec,
                             std::type_identity_t<Receiver> receiver, const BoundArgs& args,
                             std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> converted;
  std::optional<PendingError> failure;
  // Stops at the first failure: later arguments are not looked at.
  [[maybe_unused]] auto convert_one = [&]<std::size_t J>() {
    if (failure) return;
    using Arg = std::tuple_element_t<J, std::tuple<Args...>>;
    Outcome<Arg> result = Converter<Arg>::convert(args[J]);
    if (result.ok())
      std::get<J>(converted).emplace(std::move(result.value()));
    else
      failure.emplace(rewrap_argument_error(spec.names[J], std::move(result.error())));
  };
  (convert_one.template operator()<I>(), ...);
  if (failure) return std::move(*failure);
  return operation(receiver, std::move(*std::get<I>(converted))...);
}

// Everything after binding: receiver check, borrow, conversion, the operation. The borrow guard
// lives in this frame, so it is released on every way out, exceptions included.
template <class Receiver, class... Args>
Outcome<Ref> invoke(Outcome<Ref> (*operation)(Receiver, Args...), const ParamSpec& spec,
                    PyObject* self, const BoundArgs& args) {
  static_assert(std::is_lvalue_reference_v<Receiver>);
  static_assert(sizeof...(Args) <= kMaxParams);
  using Value = std::remove_cvref_t<Receiver>;
  constexpr BorrowMode mode = std::is_const_v<std::remove_reference_t<Receiver>>
                                  ? BorrowMode::Shared
                                  : BorrowMode::Exclusive;
  if (spec.names.size() != sizeof...(Args))
    kelmo::fail_internal("parameter description does not match the operation");
  Outcome<Instance<Value>*> instance = instance_of<Value>(self);
  if (!instance.ok()) return std::move(instance.error());
  std::optional<BorrowGuard> guard = BorrowGuard::take(instance.value()->borrow, mode);
  if (!guard) return PendingError::of(PyExc_RuntimeError, borrow_refusal(mode));
  return convert_and_run(operation, spec, instance.value()->value, args,
                         std::index_sequence_for<Args...>{});
}

// A METH_FASTCALL | METH_KEYWORDS method.
template <auto Operation, const ParamSpec& Spec>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) noexcept {
  return guarded([&]() -> Outcome<Ref> {
    Outcome<BoundArgs> bound = bind_fastcall(Spec, args, nargsf, kwnames);
    if (!bound.ok()) return std::move(bound.error());
    return invoke(Operation, Spec, self, bound.value());
  });
}

// A slot that takes only the receiver (tp_str, tp_repr, nb_int).
template <auto Operation>
PyObject* unary_slot_entry(PyObject* self) noexcept {
  return guarded([&] { return invoke(Operation, kNoParams, self, BoundArgs{}); });
}

// The method table wants a PyCFunction; the flags tell CPython the real signature.
template <class Function>
PyCFunction as_method(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace kelmo::python
