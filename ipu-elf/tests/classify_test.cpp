#include "ipu_elf/classify.hpp"
