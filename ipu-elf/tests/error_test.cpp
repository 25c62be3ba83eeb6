#include "ipu_elf/error.hpp"
