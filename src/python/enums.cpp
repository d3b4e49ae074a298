// Player and CardType. Each enum type has a table (class name, member names, repr texts); the
// slot functions, slot array, type spec, member slots and class creation are templates over it,
// so the two classes share every line of behaviour. Instances are Instance<E> (instance.h).
#include "python/enums.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "game/failure.h"
#include "python/borrow.h"
#include "python/call.h"
#include "python/once.h"
#include "python/ref.h"
#include "python/setup_errors.h"
#include "python/text.h"

namespace kelmo::python {
namespace {

template <class E>
struct EnumTable;

template <>
struct EnumTable<kelmo::Player> {
  static constexpr const char* class_name = "Player";
  static constexpr const char* type_name = "builtins.Player";
  static constexpr std::array<kelmo::Player, 2> values = {kelmo::Player::A, kelmo::Player::B};
  static constexpr std::array<const char*, 2> member_names = {"A", "B"};
  static constexpr std::array<std::string_view, 2> reprs = {"Player.A", "Player.B"};
};

template <>
struct EnumTable<kelmo::CardType> {
  static constexpr const char* class_name = "CardType";
  static constexpr const char* type_name = "builtins.CardType";
  static constexpr std::array<kelmo::CardType, 2> values = {kelmo::CardType::Normal,
                                                            kelmo::CardType::Figure};
  static constexpr std::array<const char*, 2> member_names = {"Normal", "Figure"};
  static constexpr std::array<std::string_view, 2> reprs = {"CardType.Normal", "CardType.Figure"};
};

template <class E>
std::uint8_t byte_of(E value) {
  return static_cast<std::uint8_t>(value);
}

// Slot functions.

template <class E>
Outcome<Ref> member_repr_value(const E& value) {
  return ascii_str(EnumTable<E>::reprs[byte_of(value) == 0 ? 0 : 1]);
}

template <class E>
Outcome<Ref> member_int_value(const E& value) {
  return make_int(byte_of(value));
}

template <class E>
PyObject* member_repr(PyObject* self) noexcept {
  return unary_slot_entry<&member_repr_value<E>>(self);
}

template <class E>
PyObject* member_int(PyObject* self) noexcept {
  return unary_slot_entry<&member_int_value<E>>(self);
}

// Only == and != are answered; NotImplemented lets the interpreter fall back to identity for
// those and refuse the orderings.
template <class E>
PyObject* compare_members(PyTypeObject* type, PyObject* self, PyObject* other, int op) {
  if (!PyObject_TypeCheck(self, type)) return Py_NotImplemented;
  std::optional<BorrowGuard> self_guard = BorrowGuard::take_shared(as_instance<E>(self)->borrow);
  if (!self_guard) return Py_NotImplemented;
  if (op < Py_LT || op > Py_GE) return Py_NotImplemented;

  const long long mine = byte_of(as_instance<E>(self)->value);
  long long theirs = 0;
  if (PyObject_TypeCheck(other, type)) {
    std::optional<BorrowGuard> other_guard =
        BorrowGuard::take_shared(as_instance<E>(other)->borrow);
    if (!other_guard) kelmo::fail_internal("Already mutably borrowed: the other operand");
    theirs = byte_of(as_instance<E>(other)->value);
  } else {
    theirs = PyLong_AsLongLong(other);
    if (theirs == -1 && PyErr_Occurred()) {
      // Not an integer, or out of range: not comparable, and no error is left behind.
      PyErr_Clear();
      return Py_NotImplemented;
    }
  }
  if (op == Py_EQ) return mine == theirs ? Py_True : Py_False;
  if (op == Py_NE) return mine != theirs ? Py_True : Py_False;
  return Py_NotImplemented;
}

template <class E>
PyObject* member_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return guarded([&]() -> Outcome<Ref> {
    Outcome<PyTypeObject*> type = InstanceClass<E>::get();
    if (!type.ok()) return std::move(type.error());
    return Ref::share(compare_members<E>(type.value(), self, other, op));
  });
}

template <class E>
PyType_Slot enum_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&member_repr<E>)},
    {Py_nb_int, reinterpret_cast<void*>(&member_int<E>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&member_richcompare<E>)},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<E>)},
    {0, nullptr},
};

template <class E>
PyType_Spec enum_spec = {
    .name = EnumTable<E>::type_name,
    .basicsize = static_cast<int>(sizeof(Instance<E>)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = enum_slots<E>,
};

// The member once-only slots, one per member.
template <class E>
OnceSlot& member_slot(std::size_t index) {
  static std::array<OnceSlot, 2> slots;
  return slots[index];
}

// Published under the interpreter lock; read without a lock once set.
template <class E>
PyTypeObject*& class_slot() {
  static PyTypeObject* slot = nullptr;
  return slot;
}

template <class E>
PendingError class_failure(PendingError cause) {
  return class_setup_error(EnumTable<E>::class_name, std::move(cause));
}

template <class E>
PendingError attribute_failure(const char* attribute, PendingError cause) {
  return class_failure<E>(
      attribute_setup_error(EnumTable<E>::class_name, attribute, std::move(cause)));
}

template <class E>
Outcome<PyTypeObject*> create_enum_class() {
  using Table = EnumTable<E>;
  Ref created = Ref::steal(PyType_FromSpec(&enum_spec<E>));
  if (!created) return class_failure<E>(PendingError::fetch());

  // The members are process-wide and outlive a failed or raced set-up, so the class that owns
  // the first member is the class of the process: later members are made of it and it is the
  // one published, even when that is not the class just created.
  PyTypeObject* owner = reinterpret_cast<PyTypeObject*>(created.get());
  std::array<Ref, 2> members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i] = member_slot<E>(i).get([&] { return new_instance(owner, Table::values[i]); });
    if (!members[i]) return attribute_failure<E>(Table::member_names[i], PendingError::fetch());
    owner = Py_TYPE(members[i].get());
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(owner), Table::member_names[i],
                               members[i].get()) < 0)
      return attribute_failure<E>("__dict__", PendingError::fetch());
  }

  PyTypeObject*& slot = class_slot<E>();
  // Another thread may have published while a member slot had the interpreter lock released.
  if (slot == nullptr)
    slot = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(owner)));
  return slot;
}

template <class E>
Outcome<PyTypeObject*> enum_class() {
  if (PyTypeObject* type = class_slot<E>()) return type;
  return create_enum_class<E>();
}

}  // namespace

Outcome<PyTypeObject*> player_class() {
  return enum_class<kelmo::Player>();
}

Outcome<PyTypeObject*> card_type_class() {
  return enum_class<kelmo::CardType>();
}

}  // namespace kelmo::python
