/*
 * Gets card_answer() indirectly: card_view.hpp includes sim/card.hpp, so sim's include directory
 * is needed here.
 */
#include "card_view.hpp"

int probe_card() { return card_answer(); }
