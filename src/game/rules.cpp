/*
 * Decides whether a move in notation is legal and carries it out. The byte length selects the
 * single or targeted form, whose checks run in order and return the first failure as a Verdict;
 * only after the last one does apply_move change the board. The move list repeats the same
 * conditions from the board's side, so a rule changed in one place must be changed in the other.
 */
#include "game/rules.h"

#include <optional>

#include "game/moves.h"
#include "game/notation.h"

namespace kelmo {

const char* verdict_message(Verdict verdict) {
  switch (verdict) {
    case Verdict::Applied:
      return nullptr;
    case Verdict::BadCoordinate:
      return "Coordenada inválida.";
    case Verdict::NoCard:
      return "Não há carta nessa posição.";
    case Verdict::OpponentFaceUp:
      return "Não podes jogar uma carta virada para cima do adversário.";
    case Verdict::FigureNeedsTarget:
      return "Precisas de um alvo para usar uma Figura (ex: A1A4).";
    case Verdict::BadOrigin:
      return "Origem inválida.";
    case Verdict::BadTarget:
      return "Destino inválido.";
    case Verdict::SameCell:
      return "Não podes virar a própria Figura.";
    case Verdict::OriginNotFaceUp:
      return "A carta de origem não está virada para cima.";
    case Verdict::FigureNotOwned:
      return "A figura não te pertence.";
    case Verdict::NotAFigure:
      return "Apenas cartas Figura escolhem alvos.";
    case Verdict::NoTargetCard:
      return "A carta alvo não existe.";
    case Verdict::BadFormat:
      return "Formato inválido.";
  }
  // Reached only by a value that is none of the enumerators.
  return nullptr;
}

namespace {

// Reads b[0] and b[1] unchecked; play has already made sure of the length.
Verdict play_single(Board& board, std::string_view b, Player player) {
  const std::optional<Coord> at = parse_coord(b[0], b[1]);
  if (!at) return Verdict::BadCoordinate;
  const Cell& cell = board.at(*at);
  if (cell.state == CellState::Empty) return Verdict::NoCard;
  // A face-down card skips the owner and type checks: either player may play it, even a Figure,
  // and apply_move then empties its cell.
  if (cell.state == CellState::FaceUp) {
    if (cell.owner != player) return Verdict::OpponentFaceUp;
    if (cell.card_type == CardType::Figure) return Verdict::FigureNeedsTarget;
  }
  apply_move(board, single_move(*at));
  return Verdict::Applied;
}

Verdict play_targeted(Board& board, std::string_view b, Player player) {
  const std::optional<Coord> origin = parse_coord(b[0], b[1]);
  if (!origin) return Verdict::BadOrigin;
  const std::optional<Coord> target = parse_coord(b[2], b[3]);
  if (!target) return Verdict::BadTarget;
  // Compared before the board is read, so "A1A1" gives SameCell even when A1 is empty.
  if (*target == *origin) return Verdict::SameCell;
  const Cell& from = board.at(*origin);
  if (from.state != CellState::FaceUp) return Verdict::OriginNotFaceUp;
  if (from.owner != player) return Verdict::FigureNotOwned;
  if (from.card_type != CardType::Figure) return Verdict::NotAFigure;
  // The target may belong to either side and lie face up or face down; it only has to be there.
  if (board.at(*target).state == CellState::Empty) return Verdict::NoTargetCard;
  apply_move(board, targeted_move(*origin, *target));
  return Verdict::Applied;
}

}  // namespace

Verdict play(Board& board, std::string_view move_bytes, Player player) {
  // Bytes, not characters: a lone "é" is two bytes in UTF-8, so it gets BadCoordinate rather than
  // BadFormat.
  if (move_bytes.size() == 2) return play_single(board, move_bytes, player);
  if (move_bytes.size() == 4) return play_targeted(board, move_bytes, player);
  return Verdict::BadFormat;
}

// push does not check for room. The fullest case from a dealt deck is two own Figures with 11
// targets each, four own Normals and six face-down opposing cards: 22 + 4 + 6 = 32, exactly
// kMaxMoves.
MoveList accepted_moves(const Board& board, Player player) {
  MoveList list;
  for (int i = 0; i < kCellCount; ++i) {
    const Cell& cell = board.cells[i];
    const Coord origin = coord_of(i);
    if (cell.state == CellState::FaceDown) {
      list.push(single_move(origin));
    } else if (cell.state == CellState::FaceUp && cell.owner == player) {
      if (cell.card_type == CardType::Normal) {
        list.push(single_move(origin));
        continue;
      }
      for (int t = 0; t < kCellCount; ++t) {
        if (t != i && board.cells[t].state != CellState::Empty) {
          list.push(targeted_move(origin, coord_of(t)));
        }
      }
    }
  }
  return list;
}

}  // namespace kelmo
