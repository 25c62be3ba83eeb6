#pragma once

#include <sim/card.hpp>
