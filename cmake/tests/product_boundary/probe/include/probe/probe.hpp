/*
 * Declares the probe call without pulling in any sim header.
 */
#pragma once

int probe();
