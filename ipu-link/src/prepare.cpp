// Preparation parses each object once and answers, per section, what every
// link asks again: whether it is a placement candidate, its contents, and the
// sections its relocations lead reachability to. Answers that are reader
// errors are kept, not raised, so that a link reports them only at the step
// that asks, in the order of a link over freshly parsed objects.

#include "ipu_link/objects.hpp"

#include <cassert>

#include <fmt/format.h>

#include "prepared.hpp"

namespace ipu_elf {

namespace detail {

std::expected<PreparedObject, ElfError> prepare_object(std::span<const std::uint8_t> bytes,
                                                       std::string name) {
  auto reader = ObjectReader::from_bytes(bytes);
  if (!reader) return std::unexpected(std::move(reader.error()));
  PreparedObject object;
  object.name = std::move(name);
  object.reader = std::make_shared<const ObjectReader>(std::move(*reader));
  // The reader keeps its parsed tables behind a stable pointer, so these
  // section pointers stay valid as long as the shared reader.
  object.sections.reserve(object.reader->sections().size());
  for (const Section& section : object.reader->sections()) {
    PreparedSection& prepared = object.sections.emplace_back();
    prepared.header = &section;
    prepared.display_name = section.name ? std::string_view(*section.name) : std::string_view("?");
    prepared.candidate = is_placeable(section) && section.size != 0;
    prepared.uninitialised = is_uninitialised(section);
    if (prepared.candidate && !prepared.uninitialised) {
      prepared.contents = object.reader->section_contents(section.index);
    }
  }
  for (std::size_t s = 0; s < object.sections.size(); ++s) prepare_relocations(object, s);
  prepare_table_entries(object);
  object.name_slots = object.table_entries.size();
  for (PreparedSection& section : object.sections) {
    section.first_relocation_slot = object.name_slots;
    object.name_slots += section.relocations.size();
  }
  sort_name_slots(object);
  return object;
}

void prepare_across(PreparedState& state) {
  state.section_count = 0;
  state.section_base.clear();
  state.section_base.reserve(state.objects.size() + 1);
  std::size_t name_slots = 0;
  state.name_base.clear();
  state.name_base.reserve(state.objects.size());
  for (const auto& object : state.objects) {
    state.section_base.push_back(state.section_count);
    state.section_count += object->sections.size();
    state.name_base.push_back(name_slots);
    name_slots += object->name_slots;
  }
  state.section_base.push_back(state.section_count);
  state.name_ids.assign(name_slots, 0);
  state.names.clear();
  number_names(state);

  state.edges.clear();
  state.edge_start.clear();
  state.edge_errors.clear();
  state.definitions = build_definitions(state.objects);
  if (!state.definitions) return;
  // One array for every section's edges, each relocation giving at most one.
  std::size_t relocations = 0;
  for (const auto& object : state.objects) {
    for (const PreparedSection& section : object->sections) {
      relocations += section.relocations.size();
    }
  }
  state.edges.reserve(relocations);
  state.edge_start.reserve(state.section_count + 1);
  for (std::size_t o = 0; o < state.objects.size(); ++o) {
    const PreparedObject& object = *state.objects[o];
    for (std::size_t s = 0; s < object.sections.size(); ++s) {
      const std::size_t start = state.edges.size();
      state.edge_start.push_back(start);
      auto added = section_edges(*object.reader, SectionKey{o, s}, *state.definitions, state.edges);
      if (!added) {
        state.edges.resize(start);
        state.edge_errors.emplace_back(state.edge_start.size() - 1, std::move(added.error()));
      }
    }
  }
  state.edge_start.push_back(state.edges.size());
}

}  // namespace detail

std::expected<PreparedObjects, ElfError> PreparedObjects::prepare(
    std::span<const std::vector<std::uint8_t>> objects, std::span<const std::string> names) {
  return PreparedObjects().extend(objects, names);
}

std::expected<PreparedObjects, ElfError> PreparedObjects::extend(
    std::span<const std::vector<std::uint8_t>> more, std::span<const std::string> names) const {
  auto state = std::make_shared<detail::PreparedState>();
  state->objects.reserve(state_->objects.size() + more.size());
  // This set's objects are shared, not parsed again; only what depends on
  // the whole list is made anew.
  state->objects.insert(state->objects.end(), state_->objects.begin(), state_->objects.end());
  for (std::size_t i = 0; i < more.size(); ++i) {
    std::string name =
        i < names.size() ? names[i] : fmt::format("object {}", state->objects.size());
    auto object = detail::prepare_object(more[i], std::move(name));
    if (!object) return std::unexpected(std::move(object.error()));
    state->objects.push_back(std::make_shared<const detail::PreparedObject>(std::move(*object)));
  }
  detail::prepare_across(*state);
  return PreparedObjects(std::move(state));
}

PreparedObjects::PreparedObjects() : state_(std::make_shared<const detail::PreparedState>()) {}

std::size_t PreparedObjects::size() const { return state_->objects.size(); }

const ObjectReader& PreparedObjects::reader(std::size_t object_index) const {
  assert(object_index < state_->objects.size());
  return *state_->objects[object_index]->reader;
}

}  // namespace ipu_elf
