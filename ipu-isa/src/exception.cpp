/*
 * Maps a tile exception code to its architecture name through a table in code order.
 */
#include "ipu_isa/exception.hpp"

#include <array>

namespace ipu_isa {

std::string_view architecture_name(TileException exception) {
  static constexpr std::array<std::string_view, 16> names = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
  };
  // The mask keeps the index within 0..15: a cast value of 0x12 would pick entry 2, TEXCPT_PBRK0.
  return names[static_cast<std::uint8_t>(exception) & 0xF];
}

}  // namespace ipu_isa
