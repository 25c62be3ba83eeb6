// Relinking with other external values. The template is one link whose
// relocation pass recorded the sites that resolve through an external and
// left their fields as the objects hold them; every other pass of a link
// depends on the externals' names only, never on their values. A relink
// copies that image and applies the recorded sites with the new values, in
// relocation order, with the checks the relocation pass makes: the first
// site that fails is the error the full link would report, since every other
// relocation already succeeded in the template.

#include <algorithm>
#include <optional>
#include <string_view>

#include "ipu_link/link.hpp"
#include "ipu_link/relocation.hpp"
#include "link_error.hpp"
#include "passes.hpp"
#include "support/log.hpp"

namespace ipu_elf {

struct RelinkTemplate::State {
  PreparedObjects objects;
  LinkOptions options;
  bool rewrites = false;
  // The externals' names, in order; they point into options.externals.
  std::vector<std::string_view> names;
  std::vector<std::uint8_t> image;  // external fields not yet applied
  std::vector<LinkedSegment> segments;
  detail::SymbolTable symbols;  // with the template's external values
  std::uint32_t entry = 0;
  std::optional<std::size_t> entry_external;  // the entry is this external
  std::size_t reached_sections = 0;
  struct Site {
    detail::ExternalSite site;
    std::size_t external = 0;  // index into `names`
  };
  std::vector<Site> sites;  // in relocation order
};

namespace {

// Whether a field of an external site overlaps another relocation's field:
// then the order of the writes matters and a rewrite could differ.
bool external_fields_overlap(std::vector<detail::RelocationRecord::Field> fields) {
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  std::size_t end = 0;           // of every field so far
  std::size_t external_end = 0;  // of the external fields so far
  for (const auto& field : fields) {
    if (field.width == 0) continue;
    if (field.start < external_end || (field.external && field.start < end)) return true;
    end = std::max(end, field.start + field.width);
    if (field.external) external_end = std::max(external_end, field.start + field.width);
  }
  return false;
}

}  // namespace

RelinkTemplate RelinkTemplate::make(const PreparedObjects& objects, LinkOptions options) {
  auto state = std::make_shared<State>();
  state->objects = objects;
  state->options = std::move(options);
  const detail::PreparedState& prepared = objects.state();

  // Name numbers of the externals that relocations may look up.
  detail::LinkRecord record;
  record.relocations.external.assign(prepared.names.size(), 0);
  std::vector<std::size_t> external_of_name(prepared.names.size(), 0);
  for (const auto& [name, value] : state->options.externals) {
    const std::size_t external = state->names.size();
    state->names.push_back(name);
    const auto found = std::lower_bound(prepared.names.begin(), prepared.names.end(), name);
    if (found != prepared.names.end() && *found == name) {
      const auto id = static_cast<std::size_t>(found - prepared.names.begin());
      record.relocations.external[id] = 1;
      external_of_name[id] = external;
    }
    if (name == state->options.entry_symbol) state->entry_external = external;
  }

  auto linked = detail::link_passes(prepared, state->options, state->options.externals, false,
                                    &record, LinkedSymbols::Kept);
  if (!linked || external_fields_overlap(std::move(record.relocations.fields))) {
    return RelinkTemplate(std::move(state));
  }
  state->rewrites = true;
  state->image = std::move(linked->bytes);
  state->segments = std::move(linked->segments);
  state->symbols = std::move(linked->symbols);
  state->entry = linked->entry;
  state->reached_sections = record.reached_sections;
  state->sites.reserve(record.relocations.sites.size());
  for (const detail::ExternalSite& site : record.relocations.sites) {
    state->sites.push_back(State::Site{site, external_of_name[site.name_id]});
  }
  return RelinkTemplate(std::move(state));
}

bool RelinkTemplate::rewrites() const { return state_->rewrites; }

std::expected<LinkedImage, ElfError> RelinkTemplate::link(const support::SymbolMap& externals,
                                                          LinkedSymbols symbols) const {
  const State& s = *state_;
  const bool same_names = externals.size() == s.names.size() &&
                          std::equal(externals.begin(), externals.end(), s.names.begin(),
                                     [](const auto& external, std::string_view name) {
                                       return external.first == name;
                                     });
  if (!s.rewrites || !same_names) {
    // The full link under the template's options with these externals; the
    // options are not copied for it.
    detail::log_start(s.objects.size(), s.options);
    return detail::link_passes(s.objects.state(), s.options, externals, true, nullptr, symbols);
  }

  const bool debug = support::log::enabled(support::log::Level::Debug);
  if (debug) {
    detail::log_start(s.objects.size(), s.options);
    support::log::debug("retained reachable sections", {{"sections", s.reached_sections}});
  }
  std::vector<std::uint32_t> values;
  values.reserve(externals.size());
  for (const auto& [name, value] : externals) values.push_back(value);

  LinkedImage image;
  image.base = s.options.image_base;
  if (symbols == LinkedSymbols::Kept || debug) {
    // Every external is in the table, so this replaces values only.
    detail::SymbolTable table = s.symbols;
    for (const auto& [name, value] : externals) table[name] = value;
    if (debug) {
      support::log::debug("resolved linked symbols", {{"symbols", detail::render_symbols(table)}});
    }
    if (symbols == LinkedSymbols::Kept) image.symbols = std::move(table);
  }

  image.bytes = s.image;
  const std::span<std::uint8_t> bytes(image.bytes);
  const detail::PreparedState& prepared = s.objects.state();
  for (const State::Site& site : s.sites) {
    const detail::PreparedObject& object = *prepared.objects[site.site.object_index];
    const detail::PreparedRelocation& relocation =
        object.sections[site.site.section_index].relocations[site.site.relocation];
    const auto failure = [&](const ElfError& error) {
      return std::unexpected(
          detail::at_relocation(error, object, site.site.section_index, relocation));
    };
    auto value = detail::relocation_value(values[site.external], relocation);
    if (!value) return failure(value.error());
    auto applied = apply_relocation(
        bytes.subspan(site.site.section_offset, site.site.section_size),
        ResolvedRelocation{.offset = site.site.offset, .type = relocation.type, .value = *value},
        s.options.image_base);
    if (!applied) return failure(applied.error());
  }

  image.entry = s.entry_external ? values[*s.entry_external] : s.entry;
  image.segments = s.segments;
  if (debug) detail::log_linked(image, s.symbols.size());
  return image;
}

}  // namespace ipu_elf
