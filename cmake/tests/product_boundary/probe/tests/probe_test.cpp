/*
 * Exits 0 when 1 + 42 gives 43, so both definitions must be linked.
 */
#include "probe/probe.hpp"
#include "sim/card.hpp"

int main() { return probe() + card_answer() == 43 ? 0 : 1; }
