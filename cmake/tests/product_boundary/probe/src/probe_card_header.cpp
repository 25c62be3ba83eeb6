/*
 * Includes sim/card.hpp directly; probe_private.cpp also defines probe_card(), so one program
 * cannot link both.
 */
#include "sim/card.hpp"

int probe_card() { return card_answer(); }
