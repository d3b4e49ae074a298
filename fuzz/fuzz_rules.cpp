// Coverage-guided fuzzing of the rules and the bot's move generation.
//
// Input layout: the first 4 bytes seed a small word generator that deals the board; the rest is
// a sequence of steps for players A and B in turn. Each step opens with a control byte:
//   bits 0-1  how the move text is made: 0 and 1 pick one of the moves the rules accept (next
//             byte), 2 a coordinate string of 2 or 4 bytes (next one or two bytes), 3 raw bytes
//             (bits 2-4 give a length of 0 to 5, wrapped to 0-5, that many bytes follow);
//   0xFF      also a bot search at depth (next byte % 4) before the move.
// Every call is checked against a plain model of the rules written here, independently of the
// core; a disagreement traps, so libFuzzer keeps the input as a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bot/bot.h"
#include "bot/movegen.h"
#include "fixed_words.h"
#include "game/deal.h"
#include "game/moves.h"
#include "game/notation.h"
#include "game/render.h"
#include "game/rules.h"
#include "game/types.h"
#include "search_support.h"

namespace {

using kelmo::Board;
using kelmo::CellState;
using kelmo::Move;
using kelmo::MoveKind;
using kelmo::MoveList;
using kelmo::Player;
using kelmo::Verdict;

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Bot searches per input. The instrumented search costs as much as hundreds of plain steps, so
// one per input keeps the run fast while the positions searched still vary.
constexpr int kMaxBotCalls = 1;
constexpr std::uint8_t kBotControl = 0xFF;

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// ---- The model: cells by index 0-11 (row * 4 + col), states by their byte values. ----

constexpr std::uint8_t kUp = 0;
constexpr std::uint8_t kDown = 1;
constexpr std::uint8_t kGone = 2;

std::uint8_t state_of(const Board& b, int i) {
  return static_cast<std::uint8_t>(b.cells[i].state);
}
std::uint8_t owner_of(const Board& b, int i) {
  return static_cast<std::uint8_t>(b.cells[i].owner);
}
bool is_figure(const Board& b, int i) {
  return static_cast<std::uint8_t>(b.cells[i].card_type) == 1;
}

void set_state(Board& b, int i, std::uint8_t s) {
  b.cells[i].state = static_cast<CellState>(s);
}

void model_turn(Board& b, int i) {
  if (state_of(b, i) == kUp) {
    set_state(b, i, kDown);
  } else if (state_of(b, i) == kDown) {
    set_state(b, i, kUp);
  }
}

struct ModelMove {
  bool targeted;
  int origin;
  int target;
};

Board model_effect(Board b, ModelMove m) {
  if (m.targeted) {
    model_turn(b, m.target);
    model_turn(b, m.origin);
    return b;
  }
  if (state_of(b, m.origin) == kDown) {
    set_state(b, m.origin, kGone);
    return b;
  }
  set_state(b, m.origin, kDown);
  const int row = m.origin / 4;
  const int col = m.origin % 4;
  if (row > 0) model_turn(b, m.origin - 4);
  if (row < 2) model_turn(b, m.origin + 4);
  if (col > 0) model_turn(b, m.origin - 1);
  if (col < 3) model_turn(b, m.origin + 1);
  return b;
}

int model_square(unsigned char r, unsigned char c) {
  if (r < 'A' || r > 'C' || c < '1' || c > '4') return -1;
  return (r - 'A') * 4 + (c - '1');
}

// The verdict the rules must give, and the move when it is accepted.
Verdict model_verdict(const Board& b, std::string_view text, std::uint8_t player, ModelMove& m) {
  if (text.size() == 2) {
    const int at = model_square(text[0], text[1]);
    if (at < 0) return Verdict::BadCoordinate;
    m = ModelMove{false, at, 0};
    if (state_of(b, at) == kDown) return Verdict::Applied;
    if (state_of(b, at) == kGone) return Verdict::NoCard;
    if (owner_of(b, at) != player) return Verdict::OpponentFaceUp;
    if (is_figure(b, at)) return Verdict::FigureNeedsTarget;
    return Verdict::Applied;
  }
  if (text.size() == 4) {
    const int from = model_square(text[0], text[1]);
    if (from < 0) return Verdict::BadOrigin;
    const int to = model_square(text[2], text[3]);
    if (to < 0) return Verdict::BadTarget;
    if (from == to) return Verdict::SameCell;
    if (state_of(b, from) != kUp) return Verdict::OriginNotFaceUp;
    if (owner_of(b, from) != player) return Verdict::FigureNotOwned;
    if (!is_figure(b, from)) return Verdict::NotAFigure;
    if (state_of(b, to) == kGone) return Verdict::NoTargetCard;
    m = ModelMove{true, from, to};
    return Verdict::Applied;
  }
  return Verdict::BadFormat;
}

const char* expected_message(Verdict v) {
  switch (v) {
    case Verdict::Applied:
      return nullptr;
    case Verdict::BadCoordinate:
      return "Coordenada inv\xC3\xA1lida.";
    case Verdict::NoCard:
      return "N\xC3\xA3o h\xC3\xA1 carta nessa posi\xC3\xA7\xC3\xA3o.";
    case Verdict::OpponentFaceUp:
      return "N\xC3\xA3o podes jogar uma carta virada para cima do advers\xC3\xA1rio.";
    case Verdict::FigureNeedsTarget:
      return "Precisas de um alvo para usar uma Figura (ex: A1A4).";
    case Verdict::BadOrigin:
      return "Origem inv\xC3\xA1lida.";
    case Verdict::BadTarget:
      return "Destino inv\xC3\xA1lido.";
    case Verdict::SameCell:
      return "N\xC3\xA3o podes virar a pr\xC3\xB3pria Figura.";
    case Verdict::OriginNotFaceUp:
      return "A carta de origem n\xC3\xA3o est\xC3\xA1 virada para cima.";
    case Verdict::FigureNotOwned:
      return "A figura n\xC3\xA3o te pertence.";
    case Verdict::NotAFigure:
      return "Apenas cartas Figura escolhem alvos.";
    case Verdict::NoTargetCard:
      return "A carta alvo n\xC3\xA3o existe.";
    case Verdict::BadFormat:
      return "Formato inv\xC3\xA1lido.";
  }
  return "";
}

Move to_move(ModelMove m) {
  const kelmo::Coord o{static_cast<std::uint8_t>(m.origin / 4),
                       static_cast<std::uint8_t>(m.origin % 4)};
  const kelmo::Coord t{static_cast<std::uint8_t>(m.target / 4),
                       static_cast<std::uint8_t>(m.target % 4)};
  return m.targeted ? Move{MoveKind::Targeted, o, t} : Move{MoveKind::Single, o, {0, 0}};
}

// Every move the rules accept, in board order; `for_bot` leaves out a Figure turning its
// owner's own face-up cards.
int model_moves(const Board& b, std::uint8_t player, bool for_bot, ModelMove* out) {
  int n = 0;
  for (int o = 0; o < 12; ++o) {
    if (state_of(b, o) == kDown) {
      out[n++] = ModelMove{false, o, 0};
    } else if (state_of(b, o) == kUp && owner_of(b, o) == player) {
      if (!is_figure(b, o)) {
        out[n++] = ModelMove{false, o, 0};
        continue;
      }
      for (int t = 0; t < 12; ++t) {
        if (t == o || state_of(b, t) == kGone) continue;
        if (for_bot && state_of(b, t) == kUp && owner_of(b, t) == player) continue;
        out[n++] = ModelMove{true, o, t};
      }
    }
  }
  return n;
}

int model_key(const Board& b, ModelMove m, std::uint8_t player) {
  if (!m.targeted || owner_of(b, m.target) == player) return 2;
  return is_figure(b, m.target) ? 0 : 1;
}

// Bytewise: Board has no padding, and this runs for every move of every step.
bool same_cells(const Board& a, const Board& b) {
  return std::memcmp(a.cells.data(), b.cells.data(), sizeof(a.cells)) == 0;
}

bool same_move(Move a, Move b) {
  if (a.kind != b.kind || a.origin != b.origin) return false;
  return a.kind == MoveKind::Single || a.target == b.target;
}

bool contains(const MoveList& list, Move m) {
  for (const Move x : list)
    if (same_move(x, m)) return true;
  return false;
}

// ---- Checks on the core ----

void check_deal(const Board& b) {
  int count[2][2] = {};
  for (int i = 0; i < 12; ++i) {
    FUZZ_CHECK(state_of(b, i) == kUp);
    FUZZ_CHECK(owner_of(b, i) <= 1);
    FUZZ_CHECK(static_cast<std::uint8_t>(b.cells[i].card_type) <= 1);
    ++count[owner_of(b, i)][is_figure(b, i) ? 1 : 0];
  }
  FUZZ_CHECK(count[0][0] == 4 && count[0][1] == 2 && count[1][0] == 4 && count[1][1] == 2);
}

// The rules' list, checked against the model; returns it for the caller. Every listed move is
// applied with apply_move; one of them, chosen by `probe`, also through play.
MoveList check_accepted(const Board& b, Player player, std::uint8_t probe) {
  const auto p = static_cast<std::uint8_t>(player);
  ModelMove expected[40];
  const int n = model_moves(b, p, false, expected);
  const MoveList got = kelmo::accepted_moves(b, player);
  FUZZ_CHECK(got.size == n);
  for (int i = 0; i < n; ++i) {
    const Move e = to_move(expected[i]);
    FUZZ_CHECK(got[i].kind == e.kind && got[i].origin == e.origin);
    if (e.kind == MoveKind::Targeted) FUZZ_CHECK(got[i].target == e.target);
    Board applied = b;
    kelmo::apply_move(applied, got[i]);
    FUZZ_CHECK(same_cells(applied, model_effect(b, expected[i])));
  }
  if (n == 0) return got;
  const int i = probe % n;
  char text[kelmo::kMaxNotation];
  const std::size_t len = kelmo::write_notation(got[i], text);
  FUZZ_CHECK(len == (expected[i].targeted ? 4u : 2u));
  Board played = b;
  FUZZ_CHECK(kelmo::play(played, std::string_view(text, len), player) == Verdict::Applied);
  FUZZ_CHECK(same_cells(played, model_effect(b, expected[i])));
  return got;
}

void check_bot_moves(const Board& b, Player player, const MoveList& accepted) {
  const auto p = static_cast<std::uint8_t>(player);
  ModelMove expected[40];
  const int n = model_moves(b, p, true, expected);
  // Stable insertion sort by key: moves of equal key keep board order.
  for (int i = 1; i < n; ++i) {
    const ModelMove m = expected[i];
    int j = i;
    for (; j > 0 && model_key(b, expected[j - 1], p) > model_key(b, m, p); --j)
      expected[j] = expected[j - 1];
    expected[j] = m;
  }
  const MoveList got = kelmo::bot_moves(b, player);
  FUZZ_CHECK(got.size == n);
  FUZZ_CHECK(n <= 30);
  for (int i = 0; i < n; ++i) {
    FUZZ_CHECK(static_cast<std::uint8_t>(got[i].kind) <= 1);
    FUZZ_CHECK(contains(accepted, got[i]));
    FUZZ_CHECK(kelmo::test::move_order_key(b, got[i], player) == model_key(b, expected[i], p));
    if (i > 0) {
      FUZZ_CHECK(kelmo::test::move_order_key(b, got[i - 1], player) <=
                 kelmo::test::move_order_key(b, got[i], player));
    }
    // No duplicates, so with equal sizes the lists hold the same set.
    for (int j = 0; j < i; ++j)
      FUZZ_CHECK(!same_move(got[i], got[j]));
    bool present = false;
    for (int j = 0; j < n; ++j)
      present = present || same_move(got[i], to_move(expected[j]));
    FUZZ_CHECK(present);
    if (got[i].kind == MoveKind::Single) {
      FUZZ_CHECK(got[i].target.row == 0 && got[i].target.col == 0);
    }
    // The order among equal keys is board order at every length.
    FUZZ_CHECK(same_move(got[i], to_move(expected[i])));
  }
}

void check_bot(const Board& b, Player player, std::uint32_t depth) {
  const Board before = b;
  const kelmo::BotChoice first = kelmo::choose_bot_move(b, player, depth);
  FUZZ_CHECK(same_cells(b, before));
  FUZZ_CHECK(!first.interrupted);
  const MoveList bot_moves = kelmo::bot_moves(b, player);
  if (depth == 0 || bot_moves.size == 0) {
    FUZZ_CHECK(!first.move.has_value());
    return;
  }
  FUZZ_CHECK(first.move.has_value());
  FUZZ_CHECK(contains(bot_moves, *first.move));
  FUZZ_CHECK(contains(kelmo::accepted_moves(b, player), *first.move));
  // Each call starts from an empty table, so the same question gets the same answer.
  const kelmo::BotChoice again = kelmo::choose_bot_move(b, player, depth);
  FUZZ_CHECK(again.move.has_value() && same_move(*again.move, *first.move));
  FUZZ_CHECK(again.nodes == first.nodes);
}

// The text of one step's move, as the control byte says; writes at most 5 bytes.
std::size_t make_text(ByteReader& in, std::uint8_t control, const MoveList& accepted, char* text) {
  const int mode = control & 3;
  if (mode <= 1 && accepted.size > 0) {
    return kelmo::write_notation(accepted[in.next() % accepted.size], text);
  }
  if (mode <= 2) {
    const std::uint8_t a = in.next();
    const bool four = (a & 0x80) != 0;
    const int first = (a & 0x7F) % 12;
    text[0] = static_cast<char>('A' + first / 4);
    text[1] = static_cast<char>('1' + first % 4);
    if (!four) return 2;
    const int second = in.next() % 12;
    text[2] = static_cast<char>('A' + second / 4);
    text[3] = static_cast<char>('1' + second % 4);
    return 4;
  }
  const std::size_t len = ((control >> 2) & 7) % 6;
  for (std::size_t i = 0; i < len; ++i)
    text[i] = static_cast<char>(in.next());
  return len;
}

void check_step(Board& board, Player player, std::string_view text, const MoveList& accepted) {
  const Board before = board;
  ModelMove m{};
  const Verdict want = model_verdict(before, text, static_cast<std::uint8_t>(player), m);
  const Verdict got = kelmo::play(board, text, player);
  FUZZ_CHECK(got == want);
  const char* message = kelmo::verdict_message(got);
  if (got == Verdict::Applied) {
    FUZZ_CHECK(message == nullptr);
    FUZZ_CHECK(contains(accepted, to_move(m)));
    FUZZ_CHECK(same_cells(board, model_effect(before, m)));
    Board applied = before;
    kelmo::apply_move(applied, to_move(m));
    FUZZ_CHECK(same_cells(applied, board));
    return;
  }
  FUZZ_CHECK(same_cells(board, before));
  FUZZ_CHECK(message != nullptr && std::strcmp(message, expected_message(got)) == 0);
  // A rejected text is not the notation of any accepted move.
  for (const Move x : accepted) {
    char notation[kelmo::kMaxNotation];
    const std::size_t len = kelmo::write_notation(x, notation);
    FUZZ_CHECK(std::string_view(notation, len) != text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  std::uint64_t seed = 0;
  for (int i = 0; i < 4; ++i)
    seed = (seed << 8) | in.next();
  kelmo::test::FixedWords words{seed};
  Board board = kelmo::deal(words);
  check_deal(board);

  Player player = Player::A;
  int bot_calls = 0;
  while (!in.empty()) {
    const std::uint8_t control = in.next();
    const MoveList accepted = check_accepted(board, player, control);
    check_bot_moves(board, player, accepted);
    if (control == kBotControl && bot_calls < kMaxBotCalls) {
      ++bot_calls;
      check_bot(board, player, in.next() % 4);
    }
    char text[5];
    const std::size_t len = make_text(in, control, accepted, text);
    check_step(board, player, std::string_view(text, len), accepted);
    const kelmo::BoardText picture = kelmo::render_board(board);
    FUZZ_CHECK(picture.size > 0 && picture.size <= kelmo::BoardText::kCapacity);
    player = kelmo::opponent(player);
  }
  return 0;
}
