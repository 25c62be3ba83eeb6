// The directives of the first pass, one table entry each: its name and the
// handler that lays out or declares what it says. A handler sees the
// directive's tokens split at top-level commas and reports what is wrong
// with them; nothing a directive declares waits for the second pass except
// the values of .word and .size.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "parse.hpp"

namespace ipu_sdk::detail {

namespace {

// Lives only for one handler call. `args` is a reference to assembly.operand_scratch, which the
// next statement refills, so a handler must not keep it or split other operands into that vector;
// the token texts view the source and may be kept.
struct DirectiveCall {
  Assembly& assembly;
  const Token& head;                                // the directive's name
  std::span<const Token> rest;                      // every token after it
  const std::vector<std::span<const Token>>& args;  // `rest` split at commas
  std::uint32_t line;

  // Errors carry the statement's line, so a handler supplies just the column: the offending
  // token's, or the directive's own when an operand is empty and has no token to point at.
  void error(std::uint32_t column, std::string message) const {
    assembly.error(line, column, std::move(message));
  }
};

// The size test comes first, so an empty operand, as between two commas, is refused before arg[0]
// is read.
bool is_symbol_name(std::span<const Token> arg) {
  return arg.size() == 1 && arg[0].kind == Token::Kind::Identifier && !arg[0].text.starts_with("$");
}

// What .section declares about a section.
struct SectionFlags {
  bool alloc;
  bool write;
  bool exec;
  bool nobits;
  friend bool operator==(const SectionFlags&, const SectionFlags&) = default;
};

SectionFlags flags_of(const ObjectSection& section) {
  return {section.alloc, section.write, section.exec, section.nobits};
}

// .text, .data, .bss: switch to the section of that name.
void switch_section(const DirectiveCall& d) {
  // Reported without returning: the switch still happens, so the statements that follow are laid
  // out in the section they were meant for.
  if (!d.rest.empty()) d.error(d.rest[0].column, fmt::format("{} takes no operands", d.head.text));
  // The directive's text, dot included, is itself the section name.
  d.assembly.current = d.assembly.section_named(d.head.text);
}

// .section NAME[, "FLAGS"[, @TYPE]]: switch to the section, declaring its
// flags and type; a section declared again must be declared alike.
void section_directive(const DirectiveCall& d) {
  const auto& args = d.args;
  Assembly& assembly = d.assembly;
  if (args.empty() || args[0].size() != 1 || args[0][0].kind != Token::Kind::Identifier) {
    d.error(d.head.column, ".section expects a section name");
    return;
  }
  const bool existed = assembly.section_index.contains(args[0][0].text);
  const std::size_t index = assembly.section_named(args[0][0].text);
  // Only the flags and the type are declared here: copying the whole
  // section would copy its name as well.
  SectionFlags wanted = flags_of(assembly.sections[index]);
  if (args.size() >= 2) {
    if (args[1].size() != 1 || args[1][0].kind != Token::Kind::String) {
      d.error(args[1].empty() ? d.head.column : args[1][0].column,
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
        d.error(args[1][0].column, fmt::format("unsupported section flag '{}'", c));
        return;
      }
    }
  }
  if (args.size() >= 3) {
    const auto& type = args[2];
    if (type.size() != 2 || type[0].kind != Token::Kind::Punct ||
        (type[0].text != "@" && type[0].text != "%") ||
        (type[1].text != "progbits" && type[1].text != "nobits")) {
      d.error(type.empty() ? d.head.column : type[0].column,
              "section type must be @progbits or @nobits");
      return;
    }
    wanted.nobits = type[1].text == "nobits";
  }
  if (args.size() > 3) {
    d.error(args[3].empty() ? d.head.column : args[3][0].column, "unsupported .section operand");
    return;
  }
  ObjectSection& have = assembly.sections[index];
  if (existed && args.size() >= 2 && flags_of(have) != wanted) {
    d.error(args[0][0].column,
            fmt::format("section {} redeclared with different flags", have.name));
    return;
  }
  have.alloc = wanted.alloc;
  have.write = wanted.write;
  have.exec = wanted.exec;
  have.nobits = wanted.nobits;
  assembly.current = index;
}

// .globl/.global, .weak, .local NAME, ...: each name's binding, once.
template <SymbolBinding binding>
void bind_symbols(const DirectiveCall& d) {
  // Each binding instantiates its own function, which gives all of them the plain signature the
  // directive table stores.
  if (d.args.empty()) {
    d.error(d.head.column, fmt::format("{} needs a symbol name", d.head.text));
    return;
  }
  // Names are judged one by one: a bad one is reported and skipped, and the rest of the list still
  // takes effect.
  for (const auto& arg : d.args) {
    if (!is_symbol_name(arg)) {
      d.error(arg.empty() ? d.head.column : arg[0].column,
              fmt::format("{} expects symbol names", d.head.text));
      continue;
    }
    const Token& t = arg[0];
    if (is_local_label(t.text) && binding != SymbolBinding::Local) {
      d.error(t.column, fmt::format("local label '{}' cannot be made {}", t.text,
                                    binding == SymbolBinding::Weak ? "weak" : "global"));
      continue;
    }
    // Makes the symbol if this is its first mention, so a binding may be declared before the label
    // or without one.
    SymbolState& state = d.assembly.symbol(t.text);
    // Repeating the same binding is allowed and just moves declared_line to the latest line; on a
    // conflict the first binding stays.
    if (state.binding && *state.binding != binding) {
      d.error(t.column, fmt::format("symbol '{}' is declared with two bindings", t.text));
      continue;
    }
    state.binding = binding;
    state.declared_line = d.line;
  }
}

// .type NAME, @function|@object|@notype (or the type as a string).
void type_directive(const DirectiveCall& d) {
  const auto& args = d.args;
  if (args.size() != 2 || args[0].size() != 1 || args[0][0].kind != Token::Kind::Identifier) {
    d.error(d.head.column, ".type expects a symbol and a type");
    return;
  }
  const auto& type = args[1];
  // Stays empty for any other shape of operand, which then falls through to the error below with
  // the misspelt words.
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
    d.error(type.empty() ? d.head.column : type[0].column,
            "symbol type must be @function, @object or @notype");
    return;
  }
  // Unlike a binding, a type may be given again, and the last one wins.
  d.assembly.symbol(args[0][0].text).type = value;
}

// .size NAME, EXPRESSION: evaluated in the second pass, as it usually
// measures up to a later label.
void size_directive(const DirectiveCall& d) {
  const auto& args = d.args;
  if (args.size() != 2 || args[0].size() != 1 || args[0][0].kind != Token::Kind::Identifier) {
    d.error(d.head.column, ".size expects a symbol and an expression");
    return;
  }
  auto value = parse_expression(d.assembly, args[1], d.line, args[0][0].column);
  if (!value) return;
  // Called only to make the table entry: known_symbol asserts that a name exists, so a symbol
  // mentioned by nothing but .size must be created in this pass.
  d.assembly.symbol(args[0][0].text);
  d.assembly.sizes.push_back({args[0][0].text, std::move(*value), d.line});
}

// .balign BYTES[, FILL] and .p2align POWER[, FILL].
void align_directive(const DirectiveCall& d) {
  const auto& args = d.args;
  Assembly& assembly = d.assembly;
  if (args.empty() || args.size() > 2) {
    d.error(d.head.column,
            fmt::format("{} expects an alignment and an optional fill", d.head.text));
    return;
  }
  // Has to be a constant now, since the padding decides the offset of every label after it in the
  // section.
  const auto amount = parse_constant(assembly, args[0], d.line, d.head.column);
  if (!amount) return;
  std::int64_t alignment = *amount;
  if (d.head.text == ".p2align") {
    // Checked before the shift, which is undefined for a negative or too large count. The limit of
    // 16 gives 65536, the same ceiling .balign has; .p2align 3 becomes 8.
    if (alignment < 0 || alignment > 16) {
      d.error(args[0][0].column, fmt::format(".p2align {} is out of range (0 to 16)", alignment));
      return;
    }
    alignment = std::int64_t{1} << alignment;
  }
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and is
  // refused. The first test keeps out zero, which would pass the mask and then divide by zero
  // below.
  if (alignment < 1 || alignment > 0x10000 || (alignment & (alignment - 1)) != 0) {
    d.error(args[0][0].column,
            fmt::format("alignment {} is not a power of two up to 65536", alignment));
    return;
  }
  std::uint8_t fill = 0;
  if (args.size() == 2) {
    const auto value = parse_constant(assembly, args[1], d.line, d.head.column);
    if (!value) return;
    if (*value < 0 || *value > 0xFF) {
      d.error(args[1][0].column, fmt::format("fill value {} does not fit a byte", *value));
      return;
    }
    fill = static_cast<std::uint8_t>(*value);
  }
  const std::size_t s = assembly.current_section();
  ObjectSection& section = assembly.sections[s];
  // Padding in a section without bytes is zero by nature; another fill
  // value cannot be kept there.
  if (fill != 0 && section.nobits) {
    d.error(args[1][0].column,
            fmt::format("fill value {} in section {}, which holds no data", fill, section.name));
    return;
  }
  const auto a = static_cast<std::uint32_t>(alignment);
  // Raised even when no padding is needed, because an aligned offset means an aligned address only
  // if the section starts aligned too. A smaller request never lowers it: 16 followed by 4 stays
  // 16.
  section.alignment = std::max(section.alignment, a);
  const std::uint32_t before = assembly.offsets[s];
  // The outer remainder handles an offset that is already aligned. With a = 8, offset 10 gives (8
  // - 2) % 8 = 6 bytes, and offset 16 gives (8 - 0) % 8 = 0 instead of 8.
  const std::uint32_t pad = (a - before % a) % a;
  // The order of the conditions matters: advance must run for a zero fill as well, and only a
  // non-zero fill whose padding fitted is recorded.
  if (pad != 0 && assembly.advance(pad, d.line, d.head.column) && fill != 0) {
    assembly.fills.push_back({s, before, pad, fill, d.line, d.head.column});
  }
}

// .word VALUE, ...: 4 bytes each, written in the second pass.
void word_directive(const DirectiveCall& d) {
  Assembly& assembly = d.assembly;
  if (d.args.empty()) {
    d.error(d.head.column, ".word needs at least one value");
    return;
  }
  const std::size_t s = assembly.current_section();
  if (assembly.sections[s].nobits) {
    d.error(d.head.column,
            fmt::format(".word in section {}, which holds no data", assembly.sections[s].name));
    return;
  }
  for (const auto& arg : d.args) {
    auto value = parse_expression(assembly, arg, d.line, d.head.column);
    // Taken before the advance, so it is the place of this word: from offset 8, two values land at
    // 8 and 12 and leave the offset at 16.
    const Location at = assembly.here();
    // Space is reserved even when the expression failed to parse, which keeps later labels at
    // their proper offsets. Once the section is full the remaining values are dropped, so the
    // limit is reported once and not for each of them.
    if (!assembly.advance(4, d.line, d.head.column)) return;
    if (value) assembly.words.push_back({at, std::move(*value), d.line});
  }
}

// .zero BYTES: that many zero bytes (or bytes of .bss).
void zero_directive(const DirectiveCall& d) {
  if (d.args.size() != 1) {
    d.error(d.head.column, ".zero expects one size");
    return;
  }
  const auto count = parse_constant(d.assembly, d.args[0], d.line, d.head.column);
  if (!count) return;
  // Refused before the cast below, where -1 would turn into a huge unsigned size and be reported
  // as a section that grew too large.
  if (*count < 0) {
    d.error(d.args[0][0].column, fmt::format(".zero size {} is negative", *count));
    return;
  }
  (void)d.assembly.advance(static_cast<std::uint64_t>(*count), d.line, d.head.column);
}

// The handler is a plain function pointer, so it can hold no state; whatever it needs comes
// through DirectiveCall.
struct Directive {
  std::string_view name;
  void (*handle)(const DirectiveCall&);
};

// The array size must follow the number of entries: a larger one would leave entries with an empty
// name and a null handler. Aliases such as .globl and .global share a handler, and those that
// differ in meaning, as .balign and .p2align do, are told apart by the handler through head.text.
constexpr std::array<Directive, 14> directives{{
    {".text", switch_section},
    {".data", switch_section},
    {".bss", switch_section},
    {".section", section_directive},
    {".globl", bind_symbols<SymbolBinding::Global>},
    {".global", bind_symbols<SymbolBinding::Global>},
    {".weak", bind_symbols<SymbolBinding::Weak>},
    {".local", bind_symbols<SymbolBinding::Local>},
    {".type", type_directive},
    {".size", size_directive},
    {".balign", align_directive},
    {".p2align", align_directive},
    {".word", word_directive},
    {".zero", zero_directive},
}};

}  // namespace

void parse_directive(Assembly& assembly, const Token& head, std::span<const Token> rest,
                     std::uint32_t line) {
  // The match is exact, and an unknown name is reported without touching the layout.
  const auto known = std::find_if(directives.begin(), directives.end(),
                                  [&](const Directive& d) { return d.name == head.text; });
  if (known == directives.end()) {
    assembly.error(line, head.column, fmt::format("unknown directive '{}'", head.text));
    return;
  }
  auto& args = assembly.operand_scratch;
  split_operands(rest, args);
  known->handle(DirectiveCall{assembly, head, rest, args, line});
}

}  // namespace ipu_sdk::detail
