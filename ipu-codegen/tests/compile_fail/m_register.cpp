// Compiled, never run, by the m_registers_* tests. With M_REGISTER naming a
// case, a register literal beyond $m0..$m15 is written, which must not
// compile. Without it every literal names one of the sixteen: the control.

#include "ipu_codegen/tile_code.hpp"

#ifndef M_REGISTER
#define M_REGISTER 0
#endif
#define M_REGISTER_IS(name) (M_REGISTER == M_REGISTER_##name)
#define M_REGISTER_literal_m16 1
#define M_REGISTER_literal_negative 2

namespace {

using ipu_codegen::MRegister;

[[maybe_unused]] bool every_register(ipu_codegen::TileCode& code) {
  bool appended = code.setzi(MRegister{0}, 1).has_value();
  appended &= code.setzi(MRegister{15}, 1).has_value();
#if M_REGISTER_IS(literal_m16)
  appended &= code.setzi(MRegister{16}, 1).has_value();
#endif
#if M_REGISTER_IS(literal_negative)
  appended &= code.setzi(MRegister{-1}, 1).has_value();
#endif
  return appended;
}

}  // namespace
