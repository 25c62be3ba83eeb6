#include "support/symbol_map.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using support::SymbolMap;

// The table's entries as owned strings, to compare with a std::map's.
std::map<std::string, std::uint32_t> as_map(const SymbolMap& table) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& [name, value] : table) out.emplace(std::string(name), value);
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> entries(const SymbolMap& table) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& [name, value] : table) out.emplace_back(std::string(name), value);
  return out;
}

// Long names (past any small-string buffer) and enough of them to move the
// name buffer several times.
std::string long_name(int i) { return "korvane_static_symbol_number_" + std::to_string(i); }

TEST(SymbolMap, KeepsAMapsOrderAndFirstValues) {
  // Inserted out of order, with repeats and a byte above 0x7f, which sorts
  // after ASCII as it does in a std::string map.
  const std::vector<std::pair<std::string, std::uint32_t>> inserts = {
      {"zeta", 1}, {"alpha", 2}, {"\xffhigh", 3}, {"alpha", 4}, {"", 5}, {"mid", 6}, {"zeta", 7}};
  SymbolMap table;
  std::map<std::string, std::uint32_t> reference;
  for (const auto& [name, value] : inserts) {
    EXPECT_EQ(table.emplace(name, value).second, reference.emplace(name, value).second) << name;
  }
  EXPECT_EQ(as_map(table), reference);
  EXPECT_EQ(entries(table), (std::vector<std::pair<std::string, std::uint32_t>>(reference.begin(),
                                                                                reference.end())));
  EXPECT_EQ(table.size(), reference.size());
}

TEST(SymbolMap, ListKeepsTheFirstOfEachName) {
  const SymbolMap table{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(entries(table),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 2}, {"b", 1}}));
}

TEST(SymbolMap, LookupsEditsAndErasure) {
  SymbolMap table{{"program", 0x60000}, {"context", 8}};
  EXPECT_EQ(table.value_of("program"), 0x60000u);
  EXPECT_EQ(table.value_of("absent"), std::nullopt);
  EXPECT_TRUE(table.contains("context"));
  EXPECT_EQ(table.find("absent"), table.end());
  EXPECT_EQ(table.find("context")->second, 8u);

  table["program"] = 0x61000;  // replaces
  table["added"];              // adds a zero
  EXPECT_EQ(entries(table),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"added", 0},
                                                                {"context", 8},
                                                                {"program", 0x61000}}));
  EXPECT_EQ(table.erase("context"), 1u);
  EXPECT_EQ(table.erase("context"), 0u);
  // An erased name's bytes stay in the buffer but count for nothing.
  EXPECT_EQ(table, (SymbolMap{{"added", 0}, {"program", 0x61000}}));
  EXPECT_FALSE(table == (SymbolMap{{"added", 0}, {"program", 0x61001}}));
}

TEST(SymbolMap, NamesSurviveGrowthCopiesAndMoves) {
  SymbolMap table;
  std::map<std::string, std::uint32_t> reference;
  for (int i = 0; i < 200; ++i) {
    // Every second name is appended in order, the others inserted by search.
    const std::string name = long_name(i);
    if (i % 2 == 0) {
      table[name] = static_cast<std::uint32_t>(i);
    } else {
      table.emplace(name, static_cast<std::uint32_t>(i));
    }
    reference[name] = static_cast<std::uint32_t>(i);
  }
  EXPECT_EQ(as_map(table), reference);

  // A new name read from the table's own buffer while that buffer grows.
  SymbolMap full;
  full.reserve({.entries = 1, .name_bytes = 5});
  full.append("abcde", 1);
  full.emplace(full.begin()->first.substr(1), 2);
  full[full.find("bcde")->first.substr(2)] = 3;
  EXPECT_EQ(
      entries(full),
      (std::vector<std::pair<std::string, std::uint32_t>>{{"abcde", 1}, {"bcde", 2}, {"de", 3}}));

  auto copy = std::make_unique<SymbolMap>(table);
  table["korvane_static_symbol_number_0"] = 99;  // the copy keeps its own values
  SymbolMap assigned;
  assigned = *copy;
  copy.reset();  // and its own names
  EXPECT_EQ(as_map(assigned), reference);
  const SymbolMap moved = std::move(assigned);
  EXPECT_EQ(as_map(moved), reference);
}

TEST(SymbolMap, AppendsInOrderIntoReservedRoom) {
  SymbolMap table;
  table.reserve({.entries = 3, .name_bytes = 6});
  table.append("a", 1);
  table.append("bb", 2);
  table.append("ccc", 3);
  EXPECT_EQ(table, (SymbolMap{{"ccc", 3}, {"a", 1}, {"bb", 2}}));
  table.append("dddd", 4);  // past the reserved room
  EXPECT_EQ(table.value_of("ccc"), 3u);
  EXPECT_EQ(table.value_of("dddd"), 4u);
}

}  // namespace
