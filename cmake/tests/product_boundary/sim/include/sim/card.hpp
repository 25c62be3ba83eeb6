/*
 * Declares the sim function that both probe_card() definitions and probe_test.cpp call.
 */
#pragma once

int card_answer();
