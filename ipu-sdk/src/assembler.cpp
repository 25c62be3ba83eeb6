// The assembler works in two passes over the tokenized statements. The first
// parses every statement, lays out each section (every instruction and word
// is 4 bytes, so offsets are known without evaluating any expression) and
// records label definitions. The second evaluates operands, now that every
// label is known, encodes words through the ipu_isa table and emits a
// relocation wherever a value depends on a symbol: type 3 for a setzi
// immediate, type 8 for a branch or call target, type 4 for .word.

#include "ipu_sdk/assembler.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "ipu_isa/instruction.hpp"
#include "lexer.hpp"
#include "support/bytes.hpp"
#include "support/checked.hpp"

namespace ipu_sdk {

namespace {

using detail::Statement;
using detail::Token;

struct Location {
  std::size_t section = 0;
  std::uint32_t offset = 0;
};

struct Term {
  std::string name;  // empty for "."
  bool negative = false;
  std::uint32_t column = 0;
};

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

struct PendingInstruction {
  Location at;
  ipu_isa::Opcode opcode;
  std::vector<Operand> operands;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PendingWord {
  Location at;
  Expression value;
  std::uint32_t line = 0;
};

struct PendingSize {
  std::string symbol;
  Expression value;
  std::uint32_t line = 0;
};

struct SymbolState {
  std::optional<Location> definition;
  std::uint32_t defined_line = 0;
  std::optional<SymbolBinding> binding;  // declared by .globl/.weak/.local
  std::uint32_t declared_line = 0;
  SymbolType type = SymbolType::NoType;
  std::uint32_t size = 0;
  bool referenced = false;
  std::size_t order = 0;  // first appearance, for a stable symbol order
};

// A value after evaluation: a constant, or a location/undefined symbol plus
// an addend.
struct Value {
  std::int64_t constant = 0;
  std::optional<std::string> symbol;   // a named symbol
  std::optional<Location> location;    // "." or a defined label
};

bool is_local_label(std::string_view name) { return name.starts_with(".L"); }

class Assembler {
 public:
  explicit Assembler(std::string_view file) : file_(file) {}

  std::expected<AssembledObject, SdkError> run(std::string_view source) {
    std::vector<detail::LexError> lex_errors;
    const std::string blanked = detail::blank_comments(source, lex_errors);
    const std::vector<Statement> statements = detail::tokenize(blanked, lex_errors);
    for (const auto& e : lex_errors) error(e.line, e.column, e.message);
    for (const Statement& statement : statements) first_pass(statement);
    second_pass();
    if (!diagnostics_.empty()) {
      std::stable_sort(diagnostics_.begin(), diagnostics_.end(),
                       [](const Diagnostic& a, const Diagnostic& b) {
                         return std::tie(a.line, a.column) < std::tie(b.line, b.column);
                       });
      return std::unexpected(SdkError::assembly(std::move(diagnostics_)));
    }
    return finish();
  }

 private:
  // --- diagnostics -------------------------------------------------------

  void error(std::uint32_t line, std::uint32_t column, std::string message) {
    diagnostics_.push_back({std::string(file_), line, column, std::move(message)});
  }

  // --- sections ----------------------------------------------------------

  std::size_t section_named(std::string_view name) {
    if (const auto found = section_index_.find(name); found != section_index_.end()) {
      return found->second;
    }
    section_index_.emplace(std::string(name), sections_.size());
    ObjectSection section;
    section.name = std::string(name);
    // GNU as's defaults for the well-known section names.
    if (name == ".text" || name.starts_with(".text.")) {
      section.exec = true;
    } else if (name == ".data" || name.starts_with(".data.")) {
      section.write = true;
    } else if (name == ".bss" || name.starts_with(".bss.")) {
      section.write = true;
      section.nobits = true;
    } else if (name == ".rodata" || name.starts_with(".rodata.")) {
    } else {
      section.alloc = false;
    }
    sections_.push_back(std::move(section));
    offsets_.push_back(0);
    return sections_.size() - 1;
  }

  std::size_t current_section() {
    if (!current_) current_ = section_named(".text");
    return *current_;
  }

  Location here() {
    const std::size_t s = current_section();
    return {s, offsets_[s]};
  }

  // No tile holds more than 1 MiB, so a section beyond 16 MiB is a mistake
  // (".zero 0xffffffff"), refused before the second pass allocates it.
  static constexpr std::uint32_t section_limit = 16u << 20;

  // Advances the current section by `bytes`, refusing sizes beyond the limit.
  bool advance(std::uint64_t bytes, std::uint32_t line, std::uint32_t column) {
    const std::size_t s = current_section();
    if (bytes > section_limit - offsets_[s]) {
      error(line, column, fmt::format("section {} grows beyond 16 MiB", sections_[s].name));
      return false;
    }
    offsets_[s] += static_cast<std::uint32_t>(bytes);
    return true;
  }

  SymbolState& symbol(const std::string& name) {
    auto [it, inserted] = symbols_.try_emplace(name);
    if (inserted) it->second.order = symbols_.size();
    return it->second;
  }

  // --- first pass --------------------------------------------------------

  void first_pass(const Statement& statement) {
    const auto& tokens = statement.tokens;
    std::size_t i = 0;
    while (i + 1 < tokens.size() && tokens[i].kind == Token::Kind::Identifier &&
           tokens[i + 1].kind == Token::Kind::Punct && tokens[i + 1].text == ":") {
      define_label(tokens[i], statement.line);
      i += 2;
    }
    if (i == tokens.size()) return;
    const Token& head = tokens[i];
    if (head.kind != Token::Kind::Identifier) {
      error(statement.line, head.column,
            fmt::format("expected a label, directive or instruction, found '{}'", head.text));
      return;
    }
    const std::span<const Token> rest = std::span(tokens).subspan(i + 1);
    if (head.text.starts_with(".")) {
      directive(head, rest, statement.line);
    } else {
      instruction(head, rest, statement.line);
    }
  }

  void define_label(const Token& name, std::uint32_t line) {
    if (name.text.starts_with("$") || name.text == ".") {
      error(line, name.column, fmt::format("'{}' cannot be a label", name.text));
      return;
    }
    SymbolState& state = symbol(name.text);
    if (state.definition) {
      error(line, name.column,
            fmt::format("duplicate label '{}' (first defined on line {})", name.text,
                        state.defined_line));
      return;
    }
    state.definition = here();
    state.defined_line = line;
  }

  // Splits tokens at top-level commas.
  static std::vector<std::span<const Token>> split_operands(std::span<const Token> tokens) {
    std::vector<std::span<const Token>> parts;
    if (tokens.empty()) return parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
      if (i == tokens.size() || (tokens[i].kind == Token::Kind::Punct && tokens[i].text == ",")) {
        parts.push_back(tokens.subspan(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  }

  std::optional<Expression> parse_expression(std::span<const Token> tokens, std::uint32_t line,
                                             std::uint32_t column) {
    Expression expression;
    expression.dot = here();
    expression.column = tokens.empty() ? column : tokens.front().column;
    if (tokens.empty()) {
      error(line, column, "missing operand");
      return std::nullopt;
    }
    std::size_t i = 0;
    bool negative = false;
    bool expect_term = true;
    while (i < tokens.size()) {
      const Token& t = tokens[i];
      if (t.kind == Token::Kind::Punct && (t.text == "+" || t.text == "-")) {
        if (t.text == "-") negative = !negative;
        ++i;
        continue;
      }
      if (!expect_term) {
        error(line, t.column, fmt::format("expected '+' or '-' before '{}'", t.text));
        return std::nullopt;
      }
      if (t.kind == Token::Kind::Number) {
        const std::int64_t v = negative ? -t.number : t.number;
        if ((v > 0 && expression.constant > std::numeric_limits<std::int64_t>::max() - v) ||
            (v < 0 && expression.constant < std::numeric_limits<std::int64_t>::min() - v)) {
          error(line, t.column, "expression overflows");
          return std::nullopt;
        }
        expression.constant += v;
      } else if (t.kind == Token::Kind::Identifier && !t.text.starts_with("$")) {
        expression.terms.push_back({t.text == "." ? std::string() : t.text, negative, t.column});
        if (t.text != ".") symbol(t.text).referenced = true;
      } else if (t.kind == Token::Kind::Identifier) {
        error(line, t.column, fmt::format("register '{}' in an expression", t.text));
        return std::nullopt;
      } else {
        error(line, t.column, fmt::format("unexpected '{}' in expression", t.text));
        return std::nullopt;
      }
      negative = false;
      expect_term = false;
      ++i;
      // The next token must be an operator.
      if (i < tokens.size() &&
          !(tokens[i].kind == Token::Kind::Punct && (tokens[i].text == "+" || tokens[i].text == "-"))) {
        error(line, tokens[i].column, fmt::format("expected '+' or '-' before '{}'", tokens[i].text));
        return std::nullopt;
      }
      expect_term = true;
    }
    if (expect_term && (tokens.back().kind == Token::Kind::Punct)) {
      error(line, tokens.back().column, "expression ends with an operator");
      return std::nullopt;
    }
    return expression;
  }

  // A constant known in the first pass (sizes and alignments).
  std::optional<std::int64_t> parse_constant(std::span<const Token> tokens, std::uint32_t line,
                                             std::uint32_t column) {
    auto expression = parse_expression(tokens, line, column);
    if (!expression) return std::nullopt;
    if (!expression->terms.empty()) {
      error(line, expression->column, "expected a constant");
      return std::nullopt;
    }
    return expression->constant;
  }

  std::optional<Operand> parse_operand(std::span<const Token> tokens, std::uint32_t line,
                                       std::uint32_t column) {
    if (tokens.size() == 1 && tokens[0].kind == Token::Kind::Identifier &&
        tokens[0].text.starts_with("$")) {
      const std::string& text = tokens[0].text;
      std::uint32_t number = 0;
      bool ok = text.size() > 2 && text.size() <= 4 && text[1] == 'm';
      for (std::size_t k = 2; ok && k < text.size(); ++k) {
        ok = text[k] >= '0' && text[k] <= '9';
        number = number * 10 + static_cast<std::uint32_t>(text[k] - '0');
      }
      if (!ok || number > 15 || (text.size() == 4 && text[2] == '0')) {
        error(line, tokens[0].column,
              fmt::format("unknown register '{}' (registers are $m0 to $m15)", text));
        return std::nullopt;
      }
      return RegisterOperand{number, tokens[0].column};
    }
    auto expression = parse_expression(tokens, line, column);
    if (!expression) return std::nullopt;
    return *expression;
  }

  void instruction(const Token& mnemonic, std::span<const Token> rest, std::uint32_t line) {
    const auto opcode = ipu_isa::find_mnemonic(mnemonic.text);
    if (!opcode) {
      error(line, mnemonic.column, fmt::format("unknown instruction '{}'", mnemonic.text));
      return;
    }
    const std::size_t s = current_section();
    if (sections_[s].nobits) {
      error(line, mnemonic.column,
            fmt::format("instruction in section {}, which holds no data", sections_[s].name));
      return;
    }
    if (offsets_[s] % 4 != 0) {
      error(line, mnemonic.column,
            fmt::format("instruction at offset {:#x} of {} is not 4-byte aligned", offsets_[s],
                        sections_[s].name));
      return;
    }
    const ipu_isa::InstructionInfo& entry = ipu_isa::info(*opcode);
    const auto parts = split_operands(rest);
    const std::uint32_t end_column =
        rest.empty() ? mnemonic.column + static_cast<std::uint32_t>(mnemonic.text.size())
                     : rest.back().column;
    if (parts.size() != entry.operand_count) {
      error(line, mnemonic.column,
            fmt::format("{} takes {} operand{}, {} given", entry.mnemonic, entry.operand_count,
                        entry.operand_count == 1 ? "" : "s", parts.size()));
      return;
    }
    PendingInstruction pending{here(), *opcode, {}, line, mnemonic.column};
    bool ok = true;
    for (const auto& part : parts) {
      auto operand = parse_operand(part, line, part.empty() ? end_column : part.front().column);
      if (!operand) {
        ok = false;
        continue;
      }
      pending.operands.push_back(std::move(*operand));
    }
    sections_[s].alignment = std::max<std::uint32_t>(sections_[s].alignment, 4);
    advance(4, line, mnemonic.column);
    if (ok) instructions_.push_back(std::move(pending));
  }

  // --- directives --------------------------------------------------------

  void directive(const Token& head, std::span<const Token> rest, std::uint32_t line) {
    const std::string& name = head.text;
    const auto args = split_operands(rest);
    const auto names_only = [&](const auto& each) {
      if (args.empty()) {
        error(line, head.column, fmt::format("{} needs a symbol name", name));
        return;
      }
      for (const auto& arg : args) {
        if (arg.size() != 1 || arg[0].kind != Token::Kind::Identifier ||
            arg[0].text.starts_with("$")) {
          error(line, arg.empty() ? head.column : arg[0].column,
                fmt::format("{} expects symbol names", name));
          continue;
        }
        each(arg[0]);
      }
    };
    if (name == ".text" || name == ".data" || name == ".bss") {
      if (!rest.empty()) error(line, rest[0].column, fmt::format("{} takes no operands", name));
      current_ = section_named(name);
    } else if (name == ".section") {
      section_directive(head, args, line);
    } else if (name == ".globl" || name == ".global" || name == ".weak" || name == ".local") {
      const SymbolBinding binding = name == ".weak"    ? SymbolBinding::Weak
                                    : name == ".local" ? SymbolBinding::Local
                                                       : SymbolBinding::Global;
      names_only([&](const Token& t) {
        if (is_local_label(t.text) && binding != SymbolBinding::Local) {
          error(line, t.column, fmt::format("local label '{}' cannot be made {}", t.text,
                                            binding == SymbolBinding::Weak ? "weak" : "global"));
          return;
        }
        SymbolState& state = symbol(t.text);
        if (state.binding && *state.binding != binding) {
          error(line, t.column, fmt::format("symbol '{}' is declared with two bindings", t.text));
          return;
        }
        state.binding = binding;
        state.declared_line = line;
      });
    } else if (name == ".type") {
      type_directive(head, args, line);
    } else if (name == ".size") {
      if (args.size() != 2 || args[0].size() != 1 ||
          args[0][0].kind != Token::Kind::Identifier) {
        error(line, head.column, ".size expects a symbol and an expression");
        return;
      }
      auto value = parse_expression(args[1], line, args[0][0].column);
      if (!value) return;
      symbol(args[0][0].text);
      sizes_.push_back({args[0][0].text, std::move(*value), line});
    } else if (name == ".balign" || name == ".p2align") {
      align_directive(head, args, line);
    } else if (name == ".word") {
      if (args.empty()) {
        error(line, head.column, ".word needs at least one value");
        return;
      }
      const std::size_t s = current_section();
      if (sections_[s].nobits) {
        error(line, head.column,
              fmt::format(".word in section {}, which holds no data", sections_[s].name));
        return;
      }
      for (const auto& arg : args) {
        auto value = parse_expression(arg, line, head.column);
        const Location at = here();
        if (!advance(4, line, head.column)) return;
        if (value) words_.push_back({at, std::move(*value), line});
      }
    } else if (name == ".zero") {
      if (args.size() != 1) {
        error(line, head.column, ".zero expects one size");
        return;
      }
      const auto count = parse_constant(args[0], line, head.column);
      if (!count) return;
      if (*count < 0) {
        error(line, args[0][0].column, fmt::format(".zero size {} is negative", *count));
        return;
      }
      (void)advance(static_cast<std::uint64_t>(*count), line, head.column);
    } else {
      error(line, head.column, fmt::format("unknown directive '{}'", name));
    }
  }

  void section_directive(const Token& head, const std::vector<std::span<const Token>>& args,
                         std::uint32_t line) {
    if (args.empty() || args[0].size() != 1 || args[0][0].kind != Token::Kind::Identifier) {
      error(line, head.column, ".section expects a section name");
      return;
    }
    const bool existed = section_index_.contains(args[0][0].text);
    const std::size_t index = section_named(args[0][0].text);
    ObjectSection wanted = sections_[index];
    if (args.size() >= 2) {
      if (args[1].size() != 1 || args[1][0].kind != Token::Kind::String) {
        error(line, args[1].empty() ? head.column : args[1][0].column,
              "section flags must be a string such as \"ax\"");
        return;
      }
      wanted.alloc = wanted.write = wanted.exec = false;
      for (const char c : args[1][0].text) {
        if (c == 'a') {
          wanted.alloc = true;
        } else if (c == 'w') {
          wanted.write = true;
        } else if (c == 'x') {
          wanted.exec = true;
        } else {
          error(line, args[1][0].column, fmt::format("unsupported section flag '{}'", c));
          return;
        }
      }
    }
    if (args.size() >= 3) {
      const auto& type = args[2];
      if (type.size() != 2 || type[0].kind != Token::Kind::Punct ||
          (type[0].text != "@" && type[0].text != "%") ||
          (type[1].text != "progbits" && type[1].text != "nobits")) {
        error(line, type.empty() ? head.column : type[0].column,
              "section type must be @progbits or @nobits");
        return;
      }
      wanted.nobits = type[1].text == "nobits";
    }
    if (args.size() > 3) {
      error(line, args[3].empty() ? head.column : args[3][0].column,
            "unsupported .section operand");
      return;
    }
    const ObjectSection& have = sections_[index];
    if (existed && args.size() >= 2 &&
        (have.alloc != wanted.alloc || have.write != wanted.write || have.exec != wanted.exec ||
         have.nobits != wanted.nobits)) {
      error(line, args[0][0].column,
            fmt::format("section {} redeclared with different flags", have.name));
      return;
    }
    sections_[index] = wanted;
    current_ = index;
  }

  void type_directive(const Token& head, const std::vector<std::span<const Token>>& args,
                      std::uint32_t line) {
    if (args.size() != 2 || args[0].size() != 1 || args[0][0].kind != Token::Kind::Identifier) {
      error(line, head.column, ".type expects a symbol and a type");
      return;
    }
    const auto& type = args[1];
    std::string_view word;
    if (type.size() == 2 && type[0].kind == Token::Kind::Punct &&
        (type[0].text == "@" || type[0].text == "%")) {
      word = type[1].text;
    } else if (type.size() == 1 && type[0].kind == Token::Kind::String) {
      word = type[0].text;
    }
    SymbolType value;
    if (word == "function") {
      value = SymbolType::Function;
    } else if (word == "object") {
      value = SymbolType::Object;
    } else if (word == "notype") {
      value = SymbolType::NoType;
    } else {
      error(line, type.empty() ? head.column : type[0].column,
            "symbol type must be @function, @object or @notype");
      return;
    }
    symbol(args[0][0].text).type = value;
  }

  void align_directive(const Token& head, const std::vector<std::span<const Token>>& args,
                       std::uint32_t line) {
    if (args.empty() || args.size() > 2) {
      error(line, head.column, fmt::format("{} expects an alignment and an optional fill", head.text));
      return;
    }
    const auto amount = parse_constant(args[0], line, head.column);
    if (!amount) return;
    std::int64_t alignment = *amount;
    if (head.text == ".p2align") {
      if (alignment < 0 || alignment > 16) {
        error(line, args[0][0].column, fmt::format(".p2align {} is out of range (0 to 16)", alignment));
        return;
      }
      alignment = std::int64_t{1} << alignment;
    }
    if (alignment < 1 || alignment > 0x10000 || (alignment & (alignment - 1)) != 0) {
      error(line, args[0][0].column,
            fmt::format("alignment {} is not a power of two up to 65536", alignment));
      return;
    }
    std::uint8_t fill = 0;
    if (args.size() == 2) {
      const auto value = parse_constant(args[1], line, head.column);
      if (!value) return;
      if (*value < 0 || *value > 0xFF) {
        error(line, args[1][0].column, fmt::format("fill value {} does not fit a byte", *value));
        return;
      }
      fill = static_cast<std::uint8_t>(*value);
    }
    const std::size_t s = current_section();
    // Padding in a section without bytes is zero by nature; another fill
    // value cannot be kept there.
    if (fill != 0 && sections_[s].nobits) {
      error(line, args[1][0].column,
            fmt::format("fill value {} in section {}, which holds no data", fill, sections_[s].name));
      return;
    }
    const auto a = static_cast<std::uint32_t>(alignment);
    sections_[s].alignment = std::max(sections_[s].alignment, a);
    const std::uint32_t pad = (a - offsets_[s] % a) % a;
    const std::uint32_t before = offsets_[s];
    if (pad != 0 && advance(pad, line, head.column) && fill != 0) {
      fills_.push_back({s, before, pad, fill, line, head.column});
    }
  }

  // --- second pass -------------------------------------------------------

  // The bytes [offset, offset + length) of a section, for the second pass to
  // write. Every write into a section's bytes goes through here: the first
  // pass refuses data in a section that holds none, and this check keeps a
  // write that slipped past it a diagnostic rather than a write out of bounds.
  std::optional<std::span<std::uint8_t>> section_bytes(const Location& at, std::uint32_t length,
                                                       std::uint32_t line, std::uint32_t column) {
    ObjectSection& section = sections_[at.section];
    if (section.nobits) {
      error(line, column, fmt::format("data in section {}, which holds no data", section.name));
      return std::nullopt;
    }
    if (at.offset > section.bytes.size() || length > section.bytes.size() - at.offset) {
      error(line, column,
            fmt::format("data at offset {:#x} lies past the end of section {}", at.offset,
                        section.name));
      return std::nullopt;
    }
    return std::span(section.bytes).subspan(at.offset, length);
  }

  std::optional<Value> evaluate(const Expression& expression, std::uint32_t line) {
    Value value{expression.constant, std::nullopt, std::nullopt};
    struct Resolved {
      std::optional<Location> at;
      std::string name;
      bool negative;
      std::uint32_t column;
    };
    std::vector<Resolved> terms;
    for (const Term& term : expression.terms) {
      if (term.name.empty()) {
        terms.push_back({expression.dot, {}, term.negative, term.column});
        continue;
      }
      const SymbolState& state = symbols_.at(term.name);
      if (!state.definition && is_local_label(term.name)) {
        error(line, term.column, fmt::format("undefined local label '{}'", term.name));
        return std::nullopt;
      }
      terms.push_back({state.definition, term.name, term.negative, term.column});
    }
    // A difference of two locations in one section is a constant.
    for (std::size_t a = 0; a < terms.size(); ++a) {
      if (!terms[a].at || terms[a].negative) continue;
      for (std::size_t b = 0; b < terms.size(); ++b) {
        if (!terms[b].at || !terms[b].negative || terms[b].at->section != terms[a].at->section) {
          continue;
        }
        const auto sum = support::checked_add(
            value.constant, std::int64_t{terms[a].at->offset} - std::int64_t{terms[b].at->offset});
        if (!sum) {
          error(line, expression.column, "expression overflows");
          return std::nullopt;
        }
        value.constant = *sum;
        terms[a].at.reset();
        terms[a].name = "\x01";
        terms[b].at.reset();
        terms[b].name = "\x01";
        break;
      }
    }
    std::erase_if(terms, [](const Resolved& r) { return r.name == "\x01"; });
    if (terms.empty()) return value;
    if (terms.size() > 1 || terms[0].negative) {
      error(line, expression.column, "expression cannot be represented by a relocation");
      return std::nullopt;
    }
    value.location = terms[0].at;
    if (!terms[0].name.empty()) value.symbol = terms[0].name;
    return value;
  }

  // The relocation target and addend for a symbolic value.
  std::optional<std::pair<RelocationTarget, std::int32_t>> relocation_for(const Value& value,
                                                                        std::uint32_t line,
                                                                        std::uint32_t column) {
    std::int64_t addend = value.constant;
    RelocationTarget target;
    const SymbolState* state = value.symbol ? &symbols_.at(*value.symbol) : nullptr;
    const bool global = state != nullptr && state->binding &&
                        *state->binding != SymbolBinding::Local;
    if (value.location && !global) {
      target = {RelocationTarget::Kind::Section, value.location->section};
      // A sum that overflows 64 bits is far outside 32 bits anyway.
      const auto sum = support::checked_add(addend, std::int64_t{value.location->offset});
      if (!sum) {
        error(line, column, "relocation addend does not fit 32 bits");
        return std::nullopt;
      }
      addend = *sum;
    } else {
      target = {RelocationTarget::Kind::Symbol, relocated_symbols_.size()};
      relocated_symbols_.push_back(*value.symbol);
    }
    if (addend < std::numeric_limits<std::int32_t>::min() ||
        addend > std::numeric_limits<std::int32_t>::max()) {
      error(line, column, "relocation addend does not fit 32 bits");
      return std::nullopt;
    }
    return std::pair{target, static_cast<std::int32_t>(addend)};
  }

  // Relocation type of a symbolic operand in this field, or none when the
  // field must be a constant.
  static std::optional<std::uint32_t> field_relocation(ipu_isa::Opcode opcode,
                                                       const ipu_isa::OperandField& field) {
    if (field.kind == ipu_isa::OperandKind::Target) return reloc_branch_target;
    if (opcode == ipu_isa::Opcode::Setzi && field.kind == ipu_isa::OperandKind::Unsigned) {
      return reloc_setzi_immediate;
    }
    return std::nullopt;
  }

  static std::string range_text(const ipu_isa::OperandField& field) {
    const std::int64_t limit = std::int64_t{1} << field.width;
    switch (field.kind) {
      case ipu_isa::OperandKind::Signed:
        return fmt::format("{} to {}", -(limit / 2), limit / 2 - 1);
      case ipu_isa::OperandKind::Target:
        return fmt::format("a multiple of 4 below {:#x}", limit * 4);
      case ipu_isa::OperandKind::Register:
        return "$m0 to $m15";
      case ipu_isa::OperandKind::Unsigned:
        return field.radix == ipu_isa::Radix::Hex ? fmt::format("0 to {:#x}", limit - 1)
                                                  : fmt::format("0 to {}", limit - 1);
    }
    return {};
  }

  void encode_instruction(const PendingInstruction& pending) {
    const ipu_isa::InstructionInfo& entry = ipu_isa::info(pending.opcode);
    std::vector<std::int64_t> values(entry.operand_count, 0);
    struct Fixup {
      std::uint32_t type;
      RelocationTarget target;
      std::int32_t addend;
    };
    std::optional<Fixup> fixup;
    bool ok = true;
    for (std::size_t i = 0; i < entry.operand_count; ++i) {
      const ipu_isa::OperandField& field = entry.operands[i];
      const Operand& operand = pending.operands[i];
      if (field.kind == ipu_isa::OperandKind::Register) {
        if (const auto* reg = std::get_if<RegisterOperand>(&operand)) {
          values[i] = reg->number;
        } else {
          error(pending.line, std::get<Expression>(operand).column,
                fmt::format("operand {} of {} must be a register", i + 1, entry.mnemonic));
          ok = false;
        }
        continue;
      }
      const auto* expression = std::get_if<Expression>(&operand);
      if (expression == nullptr) {
        error(pending.line, std::get<RegisterOperand>(operand).column,
              fmt::format("operand {} of {} must be a value, not a register", i + 1,
                          entry.mnemonic));
        ok = false;
        continue;
      }
      const auto value = evaluate(*expression, pending.line);
      if (!value) {
        ok = false;
        continue;
      }
      if (value->symbol || value->location) {
        const auto type = field_relocation(pending.opcode, field);
        if (!type) {
          error(pending.line, expression->column,
                fmt::format("operand {} of {} must be a constant", i + 1, entry.mnemonic));
          ok = false;
          continue;
        }
        const auto relocation = relocation_for(*value, pending.line, expression->column);
        if (!relocation) {
          ok = false;
          continue;
        }
        fixup = Fixup{*type, relocation->first, relocation->second};
        continue;  // the field stays zero; the linker fills it in
      }
      if (!ipu_isa::operand_fits(field, value->constant)) {
        error(pending.line, expression->column,
              fmt::format("operand {} of {} out of range: {} (expected {})", i + 1,
                          entry.mnemonic, value->constant, range_text(field)));
        ok = false;
        continue;
      }
      values[i] = value->constant;
    }
    if (!ok) return;
    const auto word = ipu_isa::encode(pending.opcode, values);
    if (!word) {
      error(pending.line, pending.column, word.error().display());
      return;
    }
    const auto bytes = section_bytes(pending.at, 4, pending.line, pending.column);
    if (!bytes) return;
    support::store_le32(bytes->data(), *word);
    ObjectSection& section = sections_[pending.at.section];
    if (fixup) {
      section.relocations.push_back(
          {pending.at.offset, fixup->type, fixup->target, fixup->addend});
    }
  }

  void encode_word(const PendingWord& pending) {
    const auto value = evaluate(pending.value, pending.line);
    if (!value) return;
    const auto bytes = section_bytes(pending.at, 4, pending.line, pending.value.column);
    if (!bytes) return;
    ObjectSection& section = sections_[pending.at.section];
    if (value->symbol || value->location) {
      const auto relocation = relocation_for(*value, pending.line, pending.value.column);
      if (!relocation) return;
      section.relocations.push_back(
          {pending.at.offset, reloc_word, relocation->first, relocation->second});
      return;
    }
    if (value->constant < std::numeric_limits<std::int32_t>::min() ||
        value->constant > std::numeric_limits<std::uint32_t>::max()) {
      error(pending.line, pending.value.column,
            fmt::format(".word value {} does not fit 32 bits", value->constant));
      return;
    }
    support::store_le32(bytes->data(), static_cast<std::uint32_t>(value->constant));
  }

  void second_pass() {
    for (std::size_t s = 0; s < sections_.size(); ++s) {
      sections_[s].size = offsets_[s];
      if (!sections_[s].nobits) sections_[s].bytes.assign(offsets_[s], 0);
    }
    for (const auto& fill : fills_) {
      const auto bytes = section_bytes({fill.section, fill.offset}, fill.length, fill.line,
                                       fill.column);
      if (bytes) std::fill(bytes->begin(), bytes->end(), fill.byte);
    }
    for (const auto& pending : instructions_) encode_instruction(pending);
    for (const auto& pending : words_) encode_word(pending);
    for (const auto& pending : sizes_) {
      const auto value = evaluate(pending.value, pending.line);
      if (!value) continue;
      if (value->symbol || value->location || value->constant < 0 ||
          value->constant > std::numeric_limits<std::uint32_t>::max()) {
        error(pending.line, pending.value.column,
              fmt::format("size of '{}' must be a constant from 0 to 0xffffffff", pending.symbol));
        continue;
      }
      symbols_.at(pending.symbol).size = static_cast<std::uint32_t>(value->constant);
    }
    for (const auto& [name, state] : symbols_) {
      if (!state.definition && state.binding == SymbolBinding::Local) {
        error(state.declared_line, 1,
              fmt::format("symbol '{}' is declared .local but never defined", name));
      }
    }
  }

  AssembledObject finish() {
    AssembledObject object;
    object.source_name = std::string(file_);
    object.sections = std::move(sections_);
    std::vector<std::pair<std::size_t, std::string>> order;
    for (const auto& [name, state] : symbols_) order.emplace_back(state.order, name);
    std::sort(order.begin(), order.end());
    std::map<std::string, std::size_t> index;
    const std::set<std::string> relocated_names(relocated_symbols_.begin(),
                                                relocated_symbols_.end());
    for (const auto& [_, name] : order) {
      const SymbolState& state = symbols_.at(name);
      if (is_local_label(name)) continue;
      const bool relocated = relocated_names.contains(name);
      // Undefined names appear only when something refers to them or they
      // were declared global.
      if (!state.definition && !relocated && !state.binding) continue;
      ObjectSymbol symbol;
      symbol.name = name;
      symbol.binding = state.binding.value_or(state.definition ? SymbolBinding::Local
                                                               : SymbolBinding::Global);
      symbol.type = state.type;
      symbol.size = state.size;
      if (state.definition) {
        symbol.section = state.definition->section;
        symbol.value = state.definition->offset;
      }
      index[name] = object.symbols.size();
      object.symbols.push_back(std::move(symbol));
    }
    // Symbol relocations were made with an index into relocated_symbols_;
    // now that the symbol list exists, point them at their symbol.
    for (auto& section : object.sections) {
      for (auto& relocation : section.relocations) {
        if (relocation.target.kind != RelocationTarget::Kind::Symbol) continue;
        relocation.target.index = index.at(relocated_symbols_[relocation.target.index]);
      }
    }
    return object;
  }

  struct Fill {
    std::size_t section;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint8_t byte;
    std::uint32_t line;
    std::uint32_t column;
  };

  std::string_view file_;
  std::vector<Diagnostic> diagnostics_;
  std::vector<ObjectSection> sections_;
  std::map<std::string, std::size_t, std::less<>> section_index_;
  std::vector<std::uint32_t> offsets_;
  std::optional<std::size_t> current_;
  std::map<std::string, SymbolState> symbols_;
  std::vector<PendingInstruction> instructions_;
  std::vector<PendingWord> words_;
  std::vector<PendingSize> sizes_;
  std::vector<Fill> fills_;
  std::vector<std::string> relocated_symbols_;
};

}  // namespace

std::expected<AssembledObject, SdkError> assemble(std::string_view source,
                                                  std::string_view file_name) {
  return Assembler(file_name).run(source);
}

}  // namespace ipu_sdk
