// Board: its operations on plain values, the slot functions, the method table, the slot array
// and the type spec, then the class accessor. Every entry runs through the call wrapper
// (call.h); the operations only call into the core and build the result.
#include "python/board.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "bot/bot.h"
#include "bot/tt.h"
#include "game/deal.h"
#include "game/failure.h"
#include "game/notation.h"
#include "game/render.h"
#include "game/rules.h"
#include "python/binding.h"
#include "python/call.h"
#include "python/convert.h"
#include "python/internal_failure.h"
#include "python/ref.h"
#include "python/setup_errors.h"
#include "python/text.h"

namespace kelmo::python {
namespace {

constexpr ParamSpec kNewParams{"Board.__new__()", {}};
constexpr const char* kPlayNames[] = {"move_str", "player", "_room_id"};
constexpr ParamSpec kPlayParams{"Board.play()", kPlayNames};
constexpr const char* kLegalMovesNames[] = {"player"};
constexpr ParamSpec kLegalMovesParams{"Board.get_legal_moves()", kLegalMovesNames};
constexpr const char* kPlayBotNames[] = {"player", "depth"};
constexpr ParamSpec kPlayBotParams{"Board.play_bot()", kPlayBotNames};
#if KELMO_TEST_HOOKS
constexpr ParamSpec kFailInternallyParams{"Board._fail_internally()", {}};
#endif

Ref notation_str(kelmo::Move move) {
  char text[kelmo::kMaxNotation];
  const std::size_t size = kelmo::write_notation(move, text);
  return ascii_str({text, size});
}

// Operations.

Outcome<Ref> play_move(kelmo::Board& board, std::string_view move_str, kelmo::Player player,
                       std::string_view /*room_id: checked to be a str, not used*/) {
  const kelmo::Verdict verdict = kelmo::play(board, move_str, player);
  if (verdict == kelmo::Verdict::Applied) return Ref::share(Py_None);
  const char* message = kelmo::verdict_message(verdict);
  if (message == nullptr) kelmo::fail_internal("a rejected move without a message");
  return PendingError::of(PyExc_ValueError, message);
}

Outcome<Ref> list_legal_moves(const kelmo::Board& board, kelmo::Player player) {
  const kelmo::MoveList moves = kelmo::accepted_moves(board, player);
  Ref list = Ref::steal(PyList_New(moves.size));
  if (!list) fail_result("could not create the list of legal moves");
  char text[kelmo::kMaxNotation];
  for (int i = 0; i < moves.size; ++i) {
    const std::size_t size = kelmo::write_notation(moves[i], text);
    // The list takes over the new reference; it cannot refuse an index inside its size.
    PyList_SetItem(list.get(), i, ascii_str({text, size}).release());
  }
  return list;
}

// Lets Ctrl-C and other signal handlers end a long search; the handler's exception is the
// call's error.
bool signal_raised(void*) {
  return PyErr_CheckSignals() != 0;
}

Outcome<Ref> bot_move(const kelmo::Board& board, kelmo::Player player, std::uint32_t depth) {
  kelmo::BotChoice choice;
  try {
    choice =
        kelmo::choose_bot_move(board, player, depth, kelmo::StopCheck{&signal_raised, nullptr});
  } catch (const kelmo::TableUnavailable&) {
    // Nothing was searched and the board is untouched: a MemoryError the caller can recover from.
    PyErr_NoMemory();
    return PendingError::fetch();
  }
  if (choice.interrupted) return PendingError::fetch();
  if (!choice.move) return ascii_str("");
  return notation_str(*choice.move);
}

Outcome<Ref> render(const kelmo::Board& board) {
  const kelmo::BoardText text = kelmo::render_board(board);
  return ascii_str(text.view());
}

#if KELMO_TEST_HOOKS
Outcome<Ref> fail_internally(kelmo::Board&) {
  kelmo::fail_internal("test-triggered internal failure");
}
#endif

// Slot functions.

PyObject* board_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> Outcome<Ref> {
    Outcome<BoundArgs> bound = bind_tuple(kNewParams, args, kwargs);
    if (!bound.ok()) return std::move(bound.error());
    // Dealing first: a failing random source must not leave a half-made object behind.
    const kelmo::Board cells = kelmo::deal();
    Ref board = new_instance(type, cells);
    if (!board) return PendingError::fetch();
    return board;
  });
}

PyObject* board_str(PyObject* self) noexcept {
  return unary_slot_entry<&render>(self);
}

PyMethodDef board_methods[] = {
    {"play", as_method(&method_entry<&play_move, kPlayParams>), METH_FASTCALL | METH_KEYWORDS,
     "play($self, move_str, player, _room_id)\n--\n\n"},
    {"get_legal_moves", as_method(&method_entry<&list_legal_moves, kLegalMovesParams>),
     METH_FASTCALL | METH_KEYWORDS, "get_legal_moves($self, player)\n--\n\n"},
    {"play_bot", as_method(&method_entry<&bot_move, kPlayBotParams>), METH_FASTCALL | METH_KEYWORDS,
     "play_bot($self, player, depth)\n--\n\n"},
#if KELMO_TEST_HOOKS
    {"_fail_internally", as_method(&method_entry<&fail_internally, kFailInternallyParams>),
     METH_FASTCALL | METH_KEYWORDS, "_fail_internally($self)\n--\n\n"},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot board_slots[] = {
    {Py_tp_doc, const_cast<char*>("Board()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(&board_new)},
    {Py_tp_str, reinterpret_cast<void*>(&board_str)},
    {Py_tp_methods, board_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<kelmo::Board>)},
    {0, nullptr},
};

PyType_Spec board_spec = {
    .name = "builtins.Board",
    .basicsize = static_cast<int>(sizeof(BoardObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = board_slots,
};

// Published under the interpreter lock; read without a lock once set.
PyTypeObject*& board_class_slot() {
  static PyTypeObject* slot = nullptr;
  return slot;
}

}  // namespace

Outcome<PyTypeObject*> board_class() {
  PyTypeObject*& slot = board_class_slot();
  if (slot != nullptr) return slot;
  Ref created = Ref::steal(PyType_FromSpec(&board_spec));
  if (!created) return class_setup_error("Board", PendingError::fetch());
  // Creation may have run Python code and let another thread publish first.
  if (slot == nullptr) slot = reinterpret_cast<PyTypeObject*>(created.release());
  return slot;
}

}  // namespace kelmo::python
