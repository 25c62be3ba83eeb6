// One statement of the first pass: any labels ("name:") take the current
// place, then the rest is a directive (a name beginning with ".") or an
// instruction of the ipu_isa table. An instruction whose operands fail to
// parse still takes its 4 bytes, so the labels after it keep their places
// and the diagnostics stay about the line that is wrong.

#include <algorithm>

#include <fmt/format.h>

#include "parse.hpp"

namespace ipu_sdk::detail {

namespace {

// Refusing "$" names and "." keeps labels apart from registers and the current place, which
// expressions read specially. A duplicate is reported and the first definition stays.
void define_label(Assembly& assembly, const Token& name, std::uint32_t line) {
  if (name.text.starts_with("$") || name.text == ".") {
    assembly.error(line, name.column, fmt::format("'{}' cannot be a label", name.text));
    return;
  }
  SymbolState& state = assembly.symbol(name.text);
  if (state.definition) {
    assembly.error(line, name.column,
                   fmt::format("duplicate label '{}' (first defined on line {})", name.text,
                               state.defined_line));
    return;
  }
  state.definition = assembly.here();
  state.defined_line = line;
}

// The checks up to the operand count return before the section advances, so an instruction refused
// by them takes no space and adds no alignment. Past that point the 4 bytes are taken whether or
// not the operands parse.
void parse_instruction(Assembly& assembly, const Token& mnemonic, std::span<const Token> rest,
                       std::uint32_t line) {
  const auto opcode = ipu_isa::find_mnemonic(mnemonic.text);
  if (!opcode) {
    assembly.error(line, mnemonic.column, fmt::format("unknown instruction '{}'", mnemonic.text));
    return;
  }
  const std::size_t s = assembly.current_section();
  ObjectSection& section = assembly.sections[s];
  if (section.nobits) {
    assembly.error(line, mnemonic.column,
                   fmt::format("instruction in section {}, which holds no data", section.name));
    return;
  }
  // Nothing is padded here: offset 8 is accepted and offset 6 is an error.
  if (assembly.offsets[s] % 4 != 0) {
    assembly.error(line, mnemonic.column,
                   fmt::format("instruction at offset {:#x} of {} is not 4-byte aligned",
                               assembly.offsets[s], section.name));
    return;
  }
  const ipu_isa::InstructionInfo& entry = ipu_isa::info(*opcode);
  // The vector is shared scratch space, refilled by each split, so nothing called while the parts
  // are in use may split into it again.
  auto& parts = assembly.operand_scratch;
  split_operands(rest, parts);
  const std::uint32_t end_column =
      rest.empty() ? mnemonic.column + static_cast<std::uint32_t>(mnemonic.text.size())
                   : rest.back().column;
  // This also bounds the index used to store into pending.operands below.
  if (parts.size() != entry.operand_count) {
    assembly.error(line, mnemonic.column,
                   fmt::format("{} takes {} operand{}, {} given", entry.mnemonic,
                               entry.operand_count, entry.operand_count == 1 ? "" : "s",
                               parts.size()));
    return;
  }
  // Built before the section advances, so it records the instruction's own start, the same place
  // "." has in its operands.
  PendingInstruction pending{assembly.here(), *opcode, {}, line, mnemonic.column};
  bool ok = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    auto operand =
        parse_operand(assembly, part, line, part.empty() ? end_column : part.front().column);
    if (!operand) {
      // The loop goes on after a failure so that the other operands get their diagnostics too.
      ok = false;
      continue;
    }
    pending.operands[i] = std::move(*operand);
  }
  // A multiple of 4 within the section is an aligned address only if the section starts aligned;
  // max keeps any stricter alignment already set.
  section.alignment = std::max<std::uint32_t>(section.alignment, 4);
  (void)assembly.advance(4, line, mnemonic.column);
  if (ok) assembly.instructions.push_back(std::move(pending));
}

}  // namespace

void parse_statement(Assembly& assembly, const Statement& statement) {
  const auto tokens = statement.tokens;
  std::size_t i = 0;
  // Labels are taken before the leading "." is looked at, so ".L1:" is a label and not a
  // directive. In "a: b: op" the index goes 0, 2, 4 and both labels get the same place.
  while (i + 1 < tokens.size() && tokens[i].kind == Token::Kind::Identifier &&
         tokens[i + 1].kind == Token::Kind::Punct && tokens[i + 1].text == ":") {
    define_label(assembly, tokens[i], statement.line);
    i += 2;
  }
  if (i == tokens.size()) return;
  const Token& head = tokens[i];
  if (head.kind != Token::Kind::Identifier) {
    assembly.error(
        statement.line, head.column,
        fmt::format("expected a label, directive or instruction, found '{}'", head.text));
    return;
  }
  const std::span<const Token> rest = tokens.subspan(i + 1);
  if (head.text.starts_with(".")) {
    parse_directive(assembly, head, rest, statement.line);
  } else {
    parse_instruction(assembly, head, rest, statement.line);
  }
}

}  // namespace ipu_sdk::detail
