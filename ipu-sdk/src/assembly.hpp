#pragma once
// What the assembler's passes share. The first pass (parse.hpp) lays out the
// sections, records labels and symbol declarations, and keeps every
// instruction, word and size whose value may depend on a label for the
// second pass (emit.hpp), which evaluates them (evaluate.hpp) once every
// label is known. Both passes report into the same list of diagnostics.
//
// Names (of symbols, in expressions and in .size) view the lexed source,
// which outlives the assembly; only the symbol and section tables own their
// keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipu_isa/instruction.hpp"
#include "ipu_sdk/error.hpp"
#include "ipu_sdk/object.hpp"
#include "lexer.hpp"

namespace ipu_sdk::detail {

struct Location {
  std::size_t section = 0;
  std::uint32_t offset = 0;
};

struct Term {
  std::string_view name;  // empty for "."
  bool negative = false;
  std::uint32_t column = 0;
};

// A sum of a constant and signed terms, as written; evaluate() resolves it.
struct Expression {
  std::int64_t constant = 0;
  std::vector<Term> terms;
  Location dot;  // where "." stands
  std::uint32_t column = 0;
};

struct RegisterOperand {
  std::uint32_t number = 0;
  std::uint32_t column = 0;
};

using Operand = std::variant<RegisterOperand, Expression>;

// No instruction of the table takes more operands than this.
inline constexpr std::size_t max_operands = 4;

struct PendingInstruction {
  Location at;
  ipu_isa::Opcode opcode;
  std::array<Operand, max_operands> operands;  // the first operand_count are parsed
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PendingWord {
  Location at;
  Expression value;
  std::uint32_t line = 0;
};

struct PendingSize {
  std::string_view symbol;
  Expression value;
  std::uint32_t line = 0;
};

// Alignment padding with a non-zero fill byte.
struct Fill {
  std::size_t section;
  std::uint32_t offset;
  std::uint32_t length;
  std::uint8_t byte;
  std::uint32_t line;
  std::uint32_t column;
};

struct SymbolState {
  std::optional<Location> definition;
  std::uint32_t defined_line = 0;
  std::optional<SymbolBinding> binding;  // declared by .globl/.weak/.local
  std::uint32_t declared_line = 0;
  SymbolType type = SymbolType::NoType;
  std::uint32_t size = 0;
  bool referenced = false;
  bool relocated = false;        // a relocation names it
  std::size_t order = 0;         // first appearance, for a stable symbol order
  std::size_t object_index = 0;  // in AssembledObject::symbols, once emitted
};

// A value after evaluation: a constant, or a location/undefined symbol plus
// an addend.
struct Value {
  std::int64_t constant = 0;
  std::optional<std::string_view> symbol;  // a named symbol
  std::optional<Location> location;        // "." or a defined label
};

[[nodiscard]] inline bool is_local_label(std::string_view name) { return name.starts_with(".L"); }

struct Assembly {
  // The operand scratch starts with room for any instruction's operands and
  // most directives', so statements rarely grow it.
  explicit Assembly(std::string_view file_name) : file(file_name) { operand_scratch.reserve(8); }

  void error(std::uint32_t line, std::uint32_t column, std::string message);

  // The section of this name, made with GNU as's defaults on first use.
  std::size_t section_named(std::string_view name);
  // The section statements go to: .text until a directive says otherwise.
  std::size_t current_section();
  Location here();
  // Advances the current section by `bytes`, refusing sizes beyond the limit.
  bool advance(std::uint64_t bytes, std::uint32_t line, std::uint32_t column);

  // The symbol of this name, made on first mention.
  SymbolState& symbol(std::string_view name);
  // A symbol the first pass has already made.
  SymbolState& known_symbol(std::string_view name);

  std::string_view file;
  std::vector<Diagnostic> diagnostics;
  std::vector<ObjectSection> sections;
  std::map<std::string, std::size_t, std::less<>> section_index;
  std::vector<std::uint32_t> offsets;  // of each section, as laid out so far
  std::optional<std::size_t> current;
  std::map<std::string, SymbolState, std::less<>> symbols;
  std::vector<PendingInstruction> instructions;
  std::vector<PendingWord> words;
  std::vector<PendingSize> sizes;
  std::vector<Fill> fills;
  // The symbols that relocations name, by the index their relocation holds
  // until the symbol table exists.
  std::vector<const SymbolState*> relocated_symbols;
  // Reused by every statement: its operands split at top-level commas.
  std::vector<std::span<const Token>> operand_scratch;
};

}  // namespace ipu_sdk::detail
