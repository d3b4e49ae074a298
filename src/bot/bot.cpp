#include "bot/bot.h"

namespace kelmo {

BotChoice choose_bot_move(const Board&, Player, std::uint32_t, StopCheck) {
  return {};
}

}  // namespace kelmo
