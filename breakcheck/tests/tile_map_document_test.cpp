// The tile map's picture of results no simulated card gives in one run: reads
// that stopped part way, and text that XML cannot hold as it is.
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "breakcheck/readers.hpp"

namespace {

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

breakcheck::RunResult one_card(breakcheck::CardResult card) {
  breakcheck::RunResult result;
  result.host = "n7";
  result.tiles = breakcheck::TileSelection::All;
  result.devices = {card.device};
  result.cards.push_back(std::move(card));
  return result;
}

TEST(TileMapDocument, TilesAfterTheLastOneReadAreNotRead) {
  breakcheck::CardResult card;
  card.device = "/dev/ipu0";
  card.tiles_checked = 1472;
  card.tiles_trapped = 100;
  // Tile 100 was read and hung; the reads stopped after it.
  breakcheck::TileState hung;
  hung.physical = support::PhysicalTile{100};
  hung.logical = support::LogicalTile{830};
  hung.context_state = 1;
  card.failing_tiles.push_back(hung);
  card.failing_tiles.push_back(breakcheck::TileState{.physical = support::PhysicalTile{101},
                                                     .logical = support::LogicalTile{916},
                                                     .context_state = 3,
                                                     .exception = "TEXCPT_PBRK1"});
  const std::string svg = breakcheck::tile_map_document(one_card(card));
  EXPECT_EQ(count(svg, "data-state=\"trapped\""), 100u);
  EXPECT_EQ(count(svg, "data-state=\"running\""), 1u);
  EXPECT_EQ(count(svg, "data-state=\"exception\""), 1u);
  EXPECT_EQ(count(svg, "data-state=\"unread\""), 1370u);
  EXPECT_NE(svg.find("data-physical=\"101\" data-logical=\"916\" data-state=\"exception\"><title>"
                     "physical 101, logical 916: other exception (context state 3, TEXCPT_PBRK1, "
                     "pc 0x00000000)</title>"),
            std::string::npos);
  EXPECT_NE(svg.find("100 trapped as expected, 1 other exception, 1 never stopped, 1370 not read"),
            std::string::npos);
}

TEST(TileMapDocument, TextXmlCannotHoldIsReplacedAndMarkupEscaped) {
  breakcheck::CardResult card;
  card.device = "/dev/\xff<a&b>\x01\"'";
  // An overlong slash, a UTF-16 surrogate and a cut-off sequence; then a
  // character that is fine.
  card.error = support::AnyError::message("bad \xc0\xaf \xed\xa0\x80 \xe2\x82 \xe2\x82\xac");
  const std::string svg = breakcheck::tile_map_document(one_card(card));
  const std::string r = "\xef\xbf\xbd";
  EXPECT_NE(svg.find("data-device=\"/dev/" + r + "&lt;a&amp;b&gt;" + r + "&quot;&apos;\""),
            std::string::npos);
  EXPECT_NE(svg.find("bad " + r + r + " " + r + r + r + " " + r + r + " \xe2\x82\xac</text>"),
            std::string::npos);
  EXPECT_EQ(count(svg, "data-state=\"unread\""), 1472u);
}

}  // namespace
