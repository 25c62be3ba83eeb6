/*
 * Supplies the 1 that probe_test.cpp adds to card_answer().
 */
#include "probe/probe.hpp"

int probe() { return 1; }
