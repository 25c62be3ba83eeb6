// Preparation parses each object once and answers, per section, what every
// link asks again: whether it is a placement candidate, its contents, and the
// sections its relocations lead reachability to. Answers that are reader
// errors are kept, not raised, so that a link reports them only at the step
// that asks, in the order of a link over freshly parsed objects.

#include "ipu_elf/link_objects.hpp"

#include "prepared.hpp"

namespace ipu_elf {

std::expected<PreparedObjects, ElfError> PreparedObjects::prepare(
    std::span<const std::vector<std::uint8_t>> objects) {
  auto state = std::make_shared<detail::PreparedState>();
  state->objects.reserve(objects.size());
  for (const std::vector<std::uint8_t>& bytes : objects) {
    auto reader = ObjectReader::from_bytes(bytes);
    if (!reader) return std::unexpected(ElfError(std::move(reader.error())));
    detail::PreparedObject& object = state->objects.emplace_back(std::move(*reader));
    // The reader keeps its parsed tables behind a stable pointer, so these
    // section pointers survive moves of the reader.
    for (const Section& section : object.reader.sections()) {
      detail::PreparedSection& prepared = object.sections.emplace_back();
      prepared.header = &section;
      prepared.display_name = section.name ? *section.name : std::string("?");
      prepared.candidate = is_placeable(section) && section.size != 0;
      prepared.uninitialised = is_uninitialised(section);
      if (prepared.candidate && !prepared.uninitialised) {
        prepared.contents = object.reader.section_contents(section.index);
      }
    }
    for (std::size_t s = 0; s < object.sections.size(); ++s) {
      detail::prepare_relocations(object, s);
    }
    detail::prepare_table_entries(object);
  }
  detail::number_names(*state);
  for (const detail::PreparedObject& object : state->objects) {
    state->section_count += object.sections.size();
  }

  state->definitions = detail::build_definitions(state->objects);
  if (state->definitions) {
    for (std::size_t o = 0; o < state->objects.size(); ++o) {
      detail::PreparedObject& object = state->objects[o];
      for (std::size_t s = 0; s < object.sections.size(); ++s) {
        object.sections[s].edges = detail::section_edges(object.reader, o, s, *state->definitions);
        if (object.sections[s].edges) state->edge_count += object.sections[s].edges->size();
      }
    }
  }
  return PreparedObjects(std::move(state));
}

std::size_t PreparedObjects::size() const { return state_->objects.size(); }

}  // namespace ipu_elf
