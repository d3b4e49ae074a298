// Small value types shared by the rules, the bot and the Python layer.
// Every record here is trivially copyable and has the size the design relies on:
// a Cell is 3 bytes, a Board 36, a Move 5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelmo {

enum class Player : std::uint8_t { A = 0, B = 1 };
enum class CardType : std::uint8_t { Normal = 0, Figure = 1 };
enum class CellState : std::uint8_t { FaceUp = 0, FaceDown = 1, Empty = 2 };
enum class MoveKind : std::uint8_t { Single = 0, Targeted = 1 };

constexpr Player opponent(Player p) {
  return p == Player::A ? Player::B : Player::A;
}

constexpr int kRows = 3;
constexpr int kCols = 4;
constexpr int kCellCount = kRows * kCols;

// Each side's hand, dealt face up onto the whole board.
constexpr int kNormalsPerSide = 4;
constexpr int kFiguresPerSide = 2;
constexpr int kCardsPerSide = kNormalsPerSide + kFiguresPerSide;
static_assert(2 * kCardsPerSide == kCellCount);

struct Cell {
  CellState state;
  Player owner;
  CardType card_type;

  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Coord {
  std::uint8_t row;
  std::uint8_t col;

  friend bool operator==(const Coord&, const Coord&) = default;
};

constexpr bool on_board(Coord c) {
  return c.row < kRows && c.col < kCols;
}
constexpr int cell_index(Coord c) {
  return c.row * kCols + c.col;
}
constexpr Coord coord_of(int index) {
  return Coord{static_cast<std::uint8_t>(index / kCols), static_cast<std::uint8_t>(index % kCols)};
}

// The whole game state: 12 cells, row by row. Copying it copies the position.
struct Board {
  std::array<Cell, kCellCount> cells;

  Cell& at(Coord c) { return cells[cell_index(c)]; }
  const Cell& at(Coord c) const { return cells[cell_index(c)]; }

  friend bool operator==(const Board&, const Board&) = default;
};

struct Move {
  MoveKind kind;
  Coord origin;
  Coord target;  // {0, 0} for a Single move
};

// The target takes part in the comparison only for Targeted moves.
constexpr bool operator==(Move a, Move b) {
  return a.kind == b.kind && a.origin == b.origin &&
         (a.kind == MoveKind::Single || a.target == b.target);
}

constexpr Move single_move(Coord origin) {
  return Move{MoveKind::Single, origin, Coord{0, 0}};
}
constexpr Move targeted_move(Coord origin, Coord target) {
  return Move{MoveKind::Targeted, origin, target};
}

// No position has more than 32 moves that the rules accept (30 for the bot), so a move list
// is a fixed array that never grows or allocates.
constexpr int kMaxMoves = 32;

struct MoveList {
  std::array<Move, kMaxMoves> moves;
  int size = 0;

  void push(Move m) { moves[size++] = m; }
  Move* begin() { return moves.data(); }
  Move* end() { return moves.data() + size; }
  const Move* begin() const { return moves.data(); }
  const Move* end() const { return moves.data() + size; }
  Move& operator[](int i) { return moves[i]; }
  const Move& operator[](int i) const { return moves[i]; }
};

static_assert(sizeof(Cell) == 3 && std::is_trivially_copyable_v<Cell>);
static_assert(sizeof(Board) == 36 && std::is_trivially_copyable_v<Board>);
static_assert(sizeof(Move) == 5 && std::is_trivially_copyable_v<Move>);

}  // namespace kelmo
