// Emission: instructions are encoded through the ipu_isa table, and a
// symbolic operand leaves its field zero for the linker, with a relocation
// of the type its field takes: reloc_setzi_immediate for a setzi immediate,
// reloc_branch_target for a branch or call target, reloc_word for .word. A
// field that must be a constant refuses a symbol.

#include "emit.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "evaluate.hpp"
#include "support/bytes.hpp"

namespace ipu_sdk::detail {

namespace {

// The bytes [offset, offset + length) of a section, for the second pass to
// write. Every write into a section's bytes goes through here: the first
// pass refuses data in a section that holds none, and this check keeps a
// write that slipped past it a diagnostic rather than a write out of bounds.
std::optional<std::span<std::uint8_t>> section_bytes(Assembly& assembly, const Location& at,
                                                     std::uint32_t length, std::uint32_t line,
                                                     std::uint32_t column) {
  ObjectSection& section = assembly.sections[at.section];
  if (section.nobits) {
    assembly.error(line, column,
                   fmt::format("data in section {}, which holds no data", section.name));
    return std::nullopt;
  }
  // The offset is tested first so that the subtraction cannot wrap. In a section of 16 bytes, 4
  // bytes at offset 12 fit, while 4 bytes at offset 13 do not.
  if (at.offset > section.bytes.size() || length > section.bytes.size() - at.offset) {
    assembly.error(line, column,
                   fmt::format("data at offset {:#x} lies past the end of section {}", at.offset,
                               section.name));
    return std::nullopt;
  }
  // The span points into the section's own buffer and is valid only while that buffer keeps its
  // size; emit sets all sizes before the first write.
  return std::span(section.bytes).subspan(at.offset, length);
}

// Relocation type of a symbolic operand in this field, or none when the
// field must be a constant.
std::optional<std::uint32_t> field_relocation(ipu_isa::Opcode opcode,
                                              const ipu_isa::OperandField& field) {
  if (field.kind == ipu_isa::OperandKind::Target) return reloc_branch_target;
  // Other unsigned fields, in setzi or elsewhere, have no relocation type unless the opcode is
  // setzi, so a symbol in them ends in the "must be a constant" error.
  if (opcode == ipu_isa::Opcode::Setzi && field.kind == ipu_isa::OperandKind::Unsigned) {
    return reloc_setzi_immediate;
  }
  return std::nullopt;
}

// Words the accepted range for a diagnostic. A signed field 8 bits wide has limit 256 and gives
// "-128 to 127"; an unsigned one 4 bits wide gives "0 to 15", or "0 to 0xf" in hex. A target field
// counts words, so 10 bits reach byte addresses below 0x1000.
std::string range_text(const ipu_isa::OperandField& field) {
  const std::int64_t limit = std::int64_t{1} << field.width;
  switch (field.kind) {
    case ipu_isa::OperandKind::Signed: return fmt::format("{} to {}", -(limit / 2), limit / 2 - 1);
    case ipu_isa::OperandKind::Target: return fmt::format("a multiple of 4 below {:#x}", limit * 4);
    case ipu_isa::OperandKind::Register: return "$m0 to $m15";
    case ipu_isa::OperandKind::Unsigned:
      return field.radix == ipu_isa::Radix::Hex ? fmt::format("0 to {:#x}", limit - 1)
                                                : fmt::format("0 to {}", limit - 1);
  }
  return {};
}

// Checks each operand against its field, encodes the word and stores it with its relocation. A bad
// operand clears ok and the loop goes on, so one pass reports the faults of the other operands
// too. Nothing is written to the section unless all operands passed.
void encode_instruction(Assembly& assembly, const PendingInstruction& pending) {
  const ipu_isa::InstructionInfo& entry = ipu_isa::info(pending.opcode);
  // Starts at zero, which is what a symbolic operand leaves in its field for the linker.
  std::array<std::int64_t, max_operands> values{};
  struct Fixup {
    std::uint32_t type;
    RelocationTarget target;
    std::int32_t addend;
  };
  // Held back until the word is encoded and its bytes are found, so an instruction that fails
  // leaves no relocation in the section.
  std::optional<Fixup> fixup;
  bool ok = true;
  for (std::size_t i = 0; i < entry.operand_count; ++i) {
    const ipu_isa::OperandField& field = entry.operands[i];
    const Operand& operand = pending.operands[i];
    if (field.kind == ipu_isa::OperandKind::Register) {
      if (const auto* reg = std::get_if<RegisterOperand>(&operand)) {
        values[i] = reg->number;
      } else {
        assembly.error(pending.line, std::get<Expression>(operand).column,
                       fmt::format("operand {} of {} must be a register", i + 1, entry.mnemonic));
        ok = false;
      }
      continue;
    }
    const auto* expression = std::get_if<Expression>(&operand);
    if (expression == nullptr) {
      assembly.error(
          pending.line, std::get<RegisterOperand>(operand).column,
          fmt::format("operand {} of {} must be a value, not a register", i + 1, entry.mnemonic));
      ok = false;
      continue;
    }
    const auto value = evaluate(assembly, *expression, pending.line);
    // evaluate has already reported the reason, so only ok changes here. The same holds for
    // relocation_for below.
    if (!value) {
      ok = false;
      continue;
    }
    // The value depends on where something is placed. A difference of two labels in one section
    // does not get here, as evaluate has already made it a constant.
    if (value->symbol || value->location) {
      const auto type = field_relocation(pending.opcode, field);
      if (!type) {
        assembly.error(pending.line, expression->column,
                       fmt::format("operand {} of {} must be a constant", i + 1, entry.mnemonic));
        ok = false;
        continue;
      }
      const auto relocation = relocation_for(assembly, *value, pending.line, expression->column);
      if (!relocation) {
        ok = false;
        continue;
      }
      fixup = Fixup{*type, relocation->first, relocation->second};
      continue;  // the field stays zero; the linker fills it in
    }
    // Checked before encoding so that the message can name the operand and its range.
    if (!ipu_isa::operand_fits(field, value->constant)) {
      assembly.error(pending.line, expression->column,
                     fmt::format("operand {} of {} out of range: {} (expected {})", i + 1,
                                 entry.mnemonic, value->constant, range_text(field)));
      ok = false;
      continue;
    }
    values[i] = value->constant;
  }
  if (!ok) return;
  // Only the operands the instruction has are passed on, not the unused tail of the fixed-size
  // array.
  const auto word = ipu_isa::encode(
      pending.opcode, std::span<const std::int64_t>(values).first(entry.operand_count));
  if (!word) {
    // A refusal by the encoder concerns the whole instruction, so it is reported at the
    // instruction's column rather than an operand's.
    assembly.error(pending.line, pending.column, word.error().display());
    return;
  }
  const auto bytes = section_bytes(assembly, pending.at, 4, pending.line, pending.column);
  if (!bytes) return;
  support::store_le32(bytes->data(), *word);
  if (fixup) {
    assembly.sections[pending.at.section].relocations.push_back(
        {pending.at.offset, fixup->type, fixup->target, fixup->addend});
  }
}

// Writes one .word, either as a constant or as a relocation.
void encode_word(Assembly& assembly, const PendingWord& pending) {
  const auto value = evaluate(assembly, pending.value, pending.line);
  if (!value) return;
  // The bytes are looked up before the value is examined, so a symbolic word is also refused in a
  // section that holds no data.
  const auto bytes = section_bytes(assembly, pending.at, 4, pending.line, pending.value.column);
  if (!bytes) return;
  if (value->symbol || value->location) {
    const auto relocation = relocation_for(assembly, *value, pending.line, pending.value.column);
    if (!relocation) return;
    // The word itself stays zero from emit's initial fill; the addend travels in the relocation
    // entry.
    assembly.sections[pending.at.section].relocations.push_back(
        {pending.at.offset, reloc_word, relocation->first, relocation->second});
    return;
  }
  // Signed and unsigned readings are both accepted, from -2147483648 to 4294967295. So -1 and
  // 0xffffffff are valid and store the same four bytes.
  if (value->constant < std::numeric_limits<std::int32_t>::min() ||
      value->constant > std::numeric_limits<std::uint32_t>::max()) {
    assembly.error(pending.line, pending.value.column,
                   fmt::format(".word value {} does not fit 32 bits", value->constant));
    return;
  }
  support::store_le32(bytes->data(), static_cast<std::uint32_t>(value->constant));
}

// Sets a symbol's size, which must be known now because no relocation can supply it. An expression
// such as end - start qualifies when both labels are in one section, since evaluate reduces it to
// a number.
void set_size(Assembly& assembly, const PendingSize& pending) {
  const auto value = evaluate(assembly, pending.value, pending.line);
  if (!value) return;
  if (value->symbol || value->location || value->constant < 0 ||
      value->constant > std::numeric_limits<std::uint32_t>::max()) {
    assembly.error(
        pending.line, pending.value.column,
        fmt::format("size of '{}' must be a constant from 0 to 0xffffffff", pending.symbol));
    return;
  }
  assembly.known_symbol(pending.symbol).size = static_cast<std::uint32_t>(value->constant);
}

}  // namespace

// Runs the second pass over what the first pass queued. Problems go to assembly.error and the
// loops carry on, so the caller has to look for recorded errors before it builds an object.
void emit(Assembly& assembly) {
  // This has to come first: the writes below need buffers of full length, zeroed so that symbolic
  // fields start empty. offsets[s] is the length of section s; a section without data gets only
  // the size.
  for (std::size_t s = 0; s < assembly.sections.size(); ++s) {
    ObjectSection& section = assembly.sections[s];
    section.size = assembly.offsets[s];
    if (!section.nobits) section.bytes.assign(assembly.offsets[s], 0);
  }
  for (const Fill& fill : assembly.fills) {
    const auto bytes =
        section_bytes(assembly, {fill.section, fill.offset}, fill.length, fill.line, fill.column);
    if (bytes) std::fill(bytes->begin(), bytes->end(), fill.byte);
  }
  for (const auto& pending : assembly.instructions) encode_instruction(assembly, pending);
  for (const auto& pending : assembly.words) encode_word(assembly, pending);
  for (const auto& pending : assembly.sizes) set_size(assembly, pending);
  for (const auto& [name, state] : assembly.symbols) {
    // A symbol whose binding was never set does not compare equal to Local, so a plain reference
    // to an undefined name passes and is left to the linker. A .local symbol cannot be supplied
    // from outside, which makes it an error.
    if (!state.definition && state.binding == SymbolBinding::Local) {
      assembly.error(state.declared_line, 1,
                     fmt::format("symbol '{}' is declared .local but never defined", name));
    }
  }
}

}  // namespace ipu_sdk::detail
