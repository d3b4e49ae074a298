// The enumeration classes Player and CardType: one implementation, instantiated per enum type
// with its own table of names and texts. Each class has exactly two instances, its members,
// made once per process.
#pragma once

#include <Python.h>

#include <string_view>

#include "game/types.h"
#include "python/instance.h"
#include "python/pending_error.h"

namespace kelmo::python {

using PlayerObject = Instance<kelmo::Player>;
using CardTypeObject = Instance<kelmo::CardType>;

// The process-wide class objects, with their members as class attributes; created on first
// call, never destroyed.
Outcome<PyTypeObject*> player_class();
Outcome<PyTypeObject*> card_type_class();

template <>
struct InstanceClass<kelmo::Player> {
  static constexpr std::string_view name = "Player";
  static Outcome<PyTypeObject*> get() { return player_class(); }
};

template <>
struct InstanceClass<kelmo::CardType> {
  static constexpr std::string_view name = "CardType";
  static Outcome<PyTypeObject*> get() { return card_type_class(); }
};

}  // namespace kelmo::python
