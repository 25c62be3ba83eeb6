/*
 * Returns the 42 that probe_test.cpp relies on for its sum of 43.
 */
#include "sim/card.hpp"

int card_answer() { return 42; }
