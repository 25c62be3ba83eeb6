#pragma once
// Fixed words of the IPU tile supervisor instructions that generated tile code
// uses: each is the instruction with all operands zero. The encoders OR their
// operands into these; the tile instruction table checks its own entries
// against the same constants, so the two can never drift apart.

#include <cstdint>

namespace ipu_exchange::words {

inline constexpr std::uint32_t br_m = 0x43000000;
inline constexpr std::uint32_t put_special_m = 0x43008000;
inline constexpr std::uint32_t setzi_m = 0x19000000;
inline constexpr std::uint32_t add_m_immediate = 0x22000000;
inline constexpr std::uint32_t brz_m_immediate = 0x13000000;
inline constexpr std::uint32_t call_m_immediate = 0x18000000;
inline constexpr std::uint32_t shl_m_immediate = 0x4200A000;
inline constexpr std::uint32_t ld32_m_immediate = 0x01000000;
inline constexpr std::uint32_t st32_m_immediate = 0x4F000000;

// Operand field positions shared by the layouts above.
inline constexpr unsigned register_a_shift = 20;  // bits 23..20
inline constexpr unsigned register_b_shift = 16;  // bits 19..16
inline constexpr unsigned delta_shift = 12;       // bits 15..12

// Operand limits (exclusive).
inline constexpr std::uint32_t register_count = 16;
inline constexpr std::uint32_t setzi_immediate_limit = 0x100000;
inline constexpr std::uint32_t branch_target_limit = 0x200000;
inline constexpr std::uint32_t immediate12_limit = 0x1000;

// Words of the exchange sequence that code generation places around a placed
// exchange program. An exchange program is called with link register $m10 and
// must end with `br $m10`; the other three words are emitted by code
// generation itself, so a placed program must never contain them.
inline constexpr std::uint32_t exchange_return = br_m | 10u << register_a_shift;  // 0x43A00000
inline constexpr std::uint32_t exchange_idle_sync = 0x40C00000;
inline constexpr std::uint32_t exchange_idle_marker = 0x41800001;
inline constexpr std::uint32_t exchange_active_marker = 0x41800003;

}  // namespace ipu_exchange::words
