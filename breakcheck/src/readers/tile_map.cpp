// Every card's tiles as one SVG picture, the cards side by side: the C600's
// 1472 tiles where they lie on the chip, 23 rows of 64 physical tiles, each
// coloured by what its context 0 showed. A failing row or column of tiles
// reads at a glance where a list of numbers does not.
//
// Each tile is one <rect> carrying data-physical, data-logical and
// data-state (trapped, exception, running, unread) and a <title> that
// viewers show as its tooltip; breakcheck-fleet-report draws the same
// picture into its HTML page from the JSON result.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "breakcheck/probe.hpp"
#include "breakcheck/readers.hpp"
#include "document_file.hpp"
#include "ipu_exchange/topology.hpp"
#include "support/c600.hpp"
#include "support/escape.hpp"
#include "support/file.hpp"

namespace breakcheck {

namespace {

constexpr std::uint32_t row_tiles = support::c600::row_tiles;
constexpr std::uint32_t rows = support::c600::rows;
constexpr std::uint32_t chip_tiles = support::c600::tile_count;

// One card's panel: its device on top, the first physical tile of each row
// on the left, the column within the row above the grid.
constexpr int pitch = 10;
constexpr int cell = 9;
constexpr int grid_left = 36;
constexpr int grid_top = 38;
constexpr int panel_width = grid_left + static_cast<int>(row_tiles) * pitch + 20;
constexpr int grid_bottom = grid_top + static_cast<int>(rows) * pitch;
constexpr int legend_top = grid_bottom + 40;
constexpr int picture_height = legend_top + 24;

enum class Mark : std::uint8_t { Trapped, Exception, Running, Unread };

struct MarkStyle {
  std::string_view state;  // data-state and the CSS class
  std::string_view label;  // legend and tooltip
  std::string_view colour;
};

constexpr std::array<MarkStyle, 4> styles{{
    {"trapped", "trapped as expected", "#2e7d32"},
    {"exception", "other exception", "#ef6c00"},
    {"running", "never stopped", "#c62828"},
    {"unread", "not read", "#bdbdbd"},
}};

const MarkStyle& style(Mark mark) { return styles[static_cast<std::size_t>(mark)]; }

// Text for XML character data and attribute values: markup characters
// escaped, and bytes that are not UTF-8 or characters XML cannot hold (the
// controls but tab and line feed) replaced by U+FFFD, so that a message
// from the operating system cannot make the picture unreadable.
std::string xml_text(std::string_view text) {
  return support::escaped(text, support::Escaping::xml);
}

// The logical number of each physical tile of the picture, as the C600's
// topology numbers it; "none" for a tile it does not number.
std::vector<std::string> logical_of_physical() {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  std::vector<std::string> logical;
  logical.reserve(chip_tiles);
  for (std::uint32_t physical = 0; physical < chip_tiles; ++physical) {
    const auto found = topology.logical(support::PhysicalTile{physical});
    logical.push_back(found ? std::to_string(found->number()) : std::string("none"));
  }
  return logical;
}

// The tiles are read in physical order, and every tile read either trapped
// as expected or is among the failing tiles; so the tiles read are the
// first (trapped + failing) physical ones, and a card whose reads stopped
// part way shows the rest as not read.
std::vector<Mark> card_marks(const CardResult& card) {
  std::vector<Mark> marks(chip_tiles, Mark::Unread);
  const std::size_t read = std::min<std::size_t>(
      std::size_t{card.tiles_trapped} + card.failing_tiles.size(), chip_tiles);
  std::fill_n(marks.begin(), read, Mark::Trapped);
  for (const TileState& t : card.failing_tiles) {
    if (t.physical.number() >= chip_tiles) continue;
    const bool other_exception = t.context_state == trapped_state && t.exception != "TEXCPT_PBRK0";
    marks[t.physical.number()] = other_exception ? Mark::Exception : Mark::Running;
  }
  return marks;
}

const TileState* failing_tile(const CardResult& card, support::PhysicalTile physical) {
  for (const TileState& t : card.failing_tiles) {
    if (t.physical == physical) return &t;
  }
  return nullptr;
}

void card_panel(std::string& svg, const std::string& host, const CardResult& card, int left,
                std::span<const std::string> logical) {
  const std::vector<Mark> marks = card_marks(card);
  svg += fmt::format("<g class=\"card\" data-device=\"{}\" transform=\"translate({},0)\">\n",
                     xml_text(card.device), left);
  svg += fmt::format("<text x=\"{}\" y=\"16\" class=\"device\">{} {} {}</text>\n", grid_left,
                     xml_text(host), xml_text(card.device), card.passed ? "passed" : "failed");
  for (std::uint32_t column = 0; column < row_tiles; column += 8) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"axis\">{}</text>\n",
                       grid_left + static_cast<int>(column) * pitch, grid_top - 4, column);
  }
  for (std::uint32_t row = 0; row < rows; ++row) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">{}</text>\n",
                       grid_left - 4, grid_top + static_cast<int>(row) * pitch + cell - 1,
                       row * row_tiles);
  }
  std::array<std::uint32_t, styles.size()> counts{};
  for (std::uint32_t physical = 0; physical < chip_tiles; ++physical) {
    const Mark mark = marks[physical];
    ++counts[static_cast<std::size_t>(mark)];
    const MarkStyle& s = style(mark);
    std::string detail;
    if (const TileState* t = failing_tile(card, support::PhysicalTile{physical})) {
      detail = fmt::format(" (context state {}, {}, pc {:#010x})", t->context_state,
                           xml_text(t->exception), t->pc);
    }
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" class=\"{}\" data-physical=\"{}\" "
        "data-logical=\"{}\" data-state=\"{}\"><title>physical {}, logical {}: {}{}</title>"
        "</rect>\n",
        grid_left + static_cast<int>(physical % row_tiles) * pitch,
        grid_top + static_cast<int>(physical / row_tiles) * pitch, cell, cell, s.state, physical,
        logical[physical], s.state, physical, logical[physical], s.label, detail);
  }
  std::string summary;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    if (counts[i] == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{} {}", counts[i], styles[i].label);
  }
  svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"counts\">{}</text>\n", grid_left,
                     grid_bottom + 14, summary);
  if (card.error) {
    svg += fmt::format("<text x=\"{}\" y=\"{}\" class=\"error\">{}</text>\n", grid_left,
                       grid_bottom + 28, xml_text(card.error->display()));
  }
  svg += "</g>\n";
}

void legend(std::string& svg) {
  svg +=
      fmt::format("<g class=\"legend\" transform=\"translate({},{})\">\n", grid_left, legend_top);
  int x = 0;
  for (const MarkStyle& s : styles) {
    svg += fmt::format("<rect x=\"{}\" y=\"0\" width=\"{}\" height=\"{}\" class=\"{}\"/>"
                       "<text x=\"{}\" y=\"{}\">{}</text>\n",
                       x, cell, cell, s.state, x + cell + 4, cell, s.label);
    x += 150;
  }
  svg += "</g>\n";
}

}  // namespace

std::string tile_map_document(const RunResult& result) {
  const std::vector<std::string> logical = logical_of_physical();
  const int width = panel_width * std::max<int>(1, static_cast<int>(result.cards.size()));
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"11\">\n"
      "<title>breakcheck tile map of {2}</title>\n"
      "<style>\n",
      width, picture_height, xml_text(result.host));
  for (const MarkStyle& s : styles) svg += fmt::format(".{} {{ fill: {}; }}\n", s.state, s.colour);
  svg += ".axis { font-size: 8px; fill: #555; } .device { font-weight: bold; } "
         ".error { fill: #c62828; }\n"
         "</style>\n"
         "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  if (result.cards.empty()) {
    const std::string why =
        result.error ? xml_text(result.error->display()) : std::string("no card was selected");
    svg += fmt::format("<text x=\"{}\" y=\"16\" class=\"error\">no card was probed: {}</text>\n",
                       grid_left, why);
  }
  int left = 0;
  for (const CardResult& card : result.cards) {
    card_panel(svg, result.host, card, left, logical);
    left += panel_width;
  }
  legend(svg);
  svg += "</svg>\n";
  return svg;
}

std::expected<void, support::AnyError> write_tile_map(const RunResult& result,
                                                      const std::string& path) {
  return write_document(path, {.what = "tile map", .text = tile_map_document(result)});
}

}  // namespace breakcheck
