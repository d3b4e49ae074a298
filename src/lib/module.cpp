// The kelmo module: its definition, its execution step (register Player, CardType and Board, in
// that order, on the module and in __all__) and the entry point, the only exported symbol. The
// module keeps no state of its own: the class objects are process-wide and shared by every
// module object the process makes.
#include <Python.h>

#include "python/argument_errors.h"
#include "python/board.h"
#include "python/call.h"
#include "python/enums.h"
#include "python/once.h"
#include "python/pending_error.h"
#include "python/ref.h"

namespace kelmo::python {
namespace {

// The interned name under which __all__ is looked up.
Ref all_name() {
  static OnceSlot slot;
  return slot.get([] { return Ref::steal(PyUnicode_InternFromString("__all__")); });
}

std::optional<PendingError> add_class(PyObject* module, const char* name,
                                      Outcome<PyTypeObject*> (*accessor)()) {
  Outcome<PyTypeObject*> type = accessor();
  if (!type.ok()) return std::move(type.error());
  Ref key = all_name();
  if (!key) return PendingError::fetch();
  Ref all = Ref::steal(PyObject_GetAttr(module, key.get()));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PendingError::fetch();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttr(module, key.get(), all.get()) < 0) return PendingError::fetch();
  }
  if (!PyList_Check(all.get())) return cast_error(all.get(), "list");
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return PendingError::fetch();
  if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type.value())) < 0)
    return PendingError::fetch();
  return std::nullopt;
}

Outcome<Ref> fill_module(PyObject* module) {
  if (!PyModule_Check(module)) return cast_error(module, "module");
  // Classes added before a failure stay on the module.
  if (auto error = add_class(module, "Player", &player_class)) return *std::move(error);
  if (auto error = add_class(module, "CardType", &card_type_class)) return *std::move(error);
  if (auto error = add_class(module, "Board", &board_class)) return *std::move(error);
  return Ref::share(Py_None);
}

int module_exec(PyObject* module) noexcept {
  Ref done = Ref::steal(guarded([&] { return fill_module(module); }));
  return done ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kelmo",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace kelmo::python

PyMODINIT_FUNC PyInit_kelmo(void) {
  return PyModuleDef_Init(&kelmo::python::module_def);
}
