// Dealing a new board: the fixed deck, a Fisher-Yates shuffle from the back with unbiased
// indices, and the row-by-row layout. The word source is a parameter so tests can choose the
// words; it is any callable returning std::uint32_t.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

#include "game/random.h"
#include "game/types.h"

namespace kelmo {

// Multiply-and-reject: j in [0, n), every value equally likely, for 2 <= n <= 12.
template <class WordSource>
std::uint32_t uniform_index(std::uint32_t n, WordSource& words) {
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t product = std::uint64_t{words()} * n;
    if (static_cast<std::uint32_t>(product) <= zone)
      return static_cast<std::uint32_t>(product >> 32);
  }
}

template <class WordSource>
Board deal(WordSource& words) {
  struct Card {
    Player owner;
    CardType card_type;
  };
  Card deck[kCellCount];
  for (int k = 0; k < kCellCount; ++k) {
    const Player owner = k < kCardsPerSide ? Player::A : Player::B;
    const CardType type =
        (k % kCardsPerSide) < kNormalsPerSide ? CardType::Normal : CardType::Figure;
    deck[k] = Card{owner, type};
  }
  for (std::uint32_t i = kCellCount - 1; i >= 1; --i) {
    const std::uint32_t j = uniform_index(i + 1, words);
    std::swap(deck[i], deck[j]);
  }
  Board board;
  for (int k = 0; k < kCellCount; ++k)
    board.cells[k] = Cell{CellState::FaceUp, deck[k].owner, deck[k].card_type};
  return board;
}

inline Board deal() {
  ThreadWords words;
  return deal(words);
}

}  // namespace kelmo
