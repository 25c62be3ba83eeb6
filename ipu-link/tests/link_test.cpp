// The link driver over small objects: what is kept, where it goes, which
// symbols the image exports, how relocations resolve, and every failure of
// the driver's own steps. Every link here runs both the one-shot and the
// prepared path and checks that they agree (link_both).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ipu_link/link.hpp"
#include "ipu_link/reachability.hpp"
#include "link_fixture.hpp"
#include "support/bytes.hpp"
#include "support/log.hpp"

namespace ipu_elf {
namespace {

using namespace ipu_elf_test;
using namespace link_test;

// Builds small ELF objects in memory, links them and compares the image's bytes, segments, symbols
// and entry, or the exact error text. A test usually takes options from options_for and an object
// from basic_object or an ObjectBuilder, then hands both to link_both; the tests of events, reuse
// and relinking call link, PreparedObjects::prepare or RelinkTemplate themselves. With the
// builder, add_section gives the index that add_symbol needs, and add_symbol gives the one
// add_relocation needs, so they run in that order. Expected addresses are counted by hand from the
// base, so a changed section size, alignment or order shifts the numbers after it.
constexpr std::uint32_t kBase = 0x4C000;

// The object with the sh_addralign of one section replaced, for alignments
// the builder's libelf refuses to write.
Object with_alignment(Object object, SectionIndex section, std::uint32_t alignment) {
  // Offsets 0x20 and 0x2E are e_shoff and e_shentsize of an ELF32 header. A 64-bit object keeps
  // these fields elsewhere, so this helper must not be given one.
  const std::size_t shoff = support::load_le32(object.data() + 0x20);
  const std::size_t shentsize = support::load_le16(object.data() + 0x2E);
  const std::size_t field = shoff + section.value * shentsize + 0x20;  // ELF32 sh_addralign
  // The four bytes to be patched must lie inside the file. The failure is recorded with
  // ADD_FAILURE because a fatal assertion cannot be used in a function that returns a value.
  if (field + 4 > object.size()) {
    ADD_FAILURE() << "section " << section.value << " has no header in the object";
    return object;
  }
  support::store_le32(object.data() + field, alignment);
  return object;
}

// Regions, externals and retained symbols are left unset, so a test that adds nothing places its
// sections upward from the image base with the entry as the sole root.
LinkOptions options_for(std::string entry = "start") {
  LinkOptions options;
  options.image_base = kBase;
  options.entry_symbol = std::move(entry);
  return options;
}

// .text "start" loads the address of "helper" (type 3, a setzi immediate) and
// holds the address of a local "table" (type 4, a data word); nothing refers
// to .text.unused.
Object basic_object() {
  // The order of the add_section calls fixes the indexes 1 to 4, index 0 being ELF's null section.
  // The reachability tests name these sections by number, so a new section belongs at the end.
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0x19000000, 0})));
  const auto helper = b.add_section(code(".text.helper", words({0x45000000})));
  const auto unused = b.add_section(code(".text.unused", words({0xDEADBEEF})));
  const auto table = b.add_section(data(".data", words({0x11111111})));
  const auto table_sym =
      b.add_symbol(TestSymbol{.name = "table", .shndx = table, .binding = kLocal, .type = kObject});
  b.add_symbol(function("start", text));
  const auto helper_sym = b.add_symbol(function("helper", helper));
  b.add_symbol(function("unused", unused));
  b.add_relocation({.section = text, .offset = 0, .type = 3, .symbol = helper_sym});
  b.add_relocation({.section = text, .offset = 4, .type = 4, .symbol = table_sym});
  return b.build();
}

TEST(Link, PlacesReachableSectionsUpwardFromTheBaseAndRelocatesThem) {
  // The default options give no regions, so the 16 bytes are laid out from kBase in section order.
  const auto image = link_both({basic_object()}, options_for());
  ASSERT_TRUE(image.has_value()) << failure(image);
  EXPECT_EQ(image->base, kBase);
  EXPECT_EQ(image->entry, kBase);
  // .text takes 8 bytes at 0x4C000, which puts helper at 0x4C008 and table at 0x4C00C. The type 3
  // field fills the low 20 bits of 0x19000000, giving 0x1904C008. The word 0xDEADBEEF is absent
  // because nothing reaches its section.
  EXPECT_EQ(image->bytes, words({0x1904C008, 0x4C00C, 0x45000000, 0x11111111}));
  // A segment is given as address, offset in the image bytes and size. Three sections that touch
  // each other make one segment.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{kBase, 0, 16}}));
  // The local table is exported beside the globals, while unused is missing along with its
  // section.
  const support::SymbolMap symbols = {{"helper", 0x4C008}, {"start", 0x4C000}, {"table", 0x4C00C}};
  EXPECT_EQ(image->symbols, symbols);
}

TEST(Link, ReportsItsFourPhasesAsDebugEvents) {
  // The capture must exist before the link starts, or the first event would be lost.
  support::log::Capture capture;
  auto options = options_for();
  // The lower region is listed second on purpose: the link still starts at 0x4C018, so placement
  // goes by address while the event repeats the list as given.
  options.regions = {{0x5C000, 0x80000}, {0x4C018, 0x50000}};
  ASSERT_TRUE(link(Objects{basic_object()}, options).has_value());

  const auto& events = capture.events();
  // This is fatal because the four events are indexed below.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) EXPECT_EQ(event.level, support::log::Level::Debug);
  using F = support::log::Field;
  EXPECT_EQ(events[0].message, "linking tile image");
  // The caller's regions, as given, not sorted.
  EXPECT_EQ(events[0].fields, (std::vector<F>{{"objects", "1"},
                                              {"relocation_base", "0x4c000"},
                                              {"regions", "[(376832, 524288), (311320, 327680)]"},
                                              {"entry", "start"}}));
  EXPECT_EQ(events[1].message, "retained reachable sections");
  // The count covers .text, .text.helper and .data; .text.unused is not retained.
  EXPECT_EQ(events[1].fields, (std::vector<F>{{"sections", "3"}}));
  EXPECT_EQ(events[2].message, "resolved linked symbols");
  EXPECT_EQ(
      events[2].fields,
      (std::vector<F>{{"symbols", R"({"helper": 311328, "start": 311320, "table": 311332})"}}));
  // The entry is in hex here, while the symbols event prints decimal: 0x4c018 is the 311320 given
  // for start above.
  EXPECT_EQ(events[3].message, "tile image linked");
  EXPECT_EQ(events[3].fields,
            (std::vector<F>{{"bytes", "16"}, {"symbols", "3"}, {"entry", "0x4c018"}}));
}

TEST(Link, APreparedLinkReportsTheSameEvents) {
  const Objects objects = {basic_object()};
  const auto prepared = PreparedObjects::prepare(objects);
  ASSERT_TRUE(prepared.has_value());
  // The events are copied out so that the first capture can end with its scope before the second
  // one begins. Otherwise two captures would be alive at once.
  std::vector<support::log::Event> one_shot;
  {
    support::log::Capture capture;
    ASSERT_TRUE(link(objects, options_for()).has_value());
    one_shot = capture.events();
  }
  support::log::Capture capture;
  ASSERT_TRUE(link(*prepared, options_for()).has_value());
  // The sizes must match before the loop uses one list's length to index the other.
  ASSERT_EQ(capture.events().size(), one_shot.size());
  for (std::size_t i = 0; i < one_shot.size(); ++i) {
    EXPECT_EQ(capture.events()[i].message, one_shot[i].message);
    EXPECT_EQ(capture.events()[i].fields, one_shot[i].fields);
  }
}

TEST(Link, AnObjectTheReaderRejectsIsAnObjectError) {
  support::log::Capture capture;
  // The first object is valid, so the failure can come only from the second, whose bytes are not
  // an ELF file.
  const Objects objects = {basic_object(), Object{'n', 'o', 't', ' ', 'e', 'l', 'f'}};
  const auto image = link_both(objects, options_for());
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind(), ElfError::Kind::Object);
  // The start of the link is reported before the objects are parsed.
  EXPECT_EQ(capture.with_message("linking tile image").size(), 1u);
}

// ---- Reachability ----------------------------------------------------------

std::set<SectionKey> reached(const Objects& objects, std::vector<std::string> roots) {
  // Failures are recorded with EXPECT because these helpers return values, where a fatal assertion
  // does not compile.
  const auto prepared = PreparedObjects::prepare(objects);
  EXPECT_TRUE(prepared.has_value());
  const auto set = reachable_sections(*prepared, roots);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a set.
  EXPECT_TRUE(set.has_value()) << set.error().display();
  // A failure gives an empty set, which matches none of the expected sets, so the calling test
  // fails as well.
  return set.value_or(std::set<SectionKey>{});
}

std::string unreachable_failure(const Objects& objects, std::vector<std::string> roots) {
  const auto prepared = PreparedObjects::prepare(objects);
  EXPECT_TRUE(prepared.has_value());
  const auto set = reachable_sections(*prepared, roots);
  // The marker in parentheses stands in for a message when the call succeeds unexpectedly.
  // Messages here carry no "link error: " prefix, unlike those from a full link.
  return set ? std::string("(reached)") : set.error().message();
}

TEST(Reachability, KeepsOnlyWhatTheRootsReach) {
  // A key is the object's index followed by the section's index, so {0, 4} is .data of the first
  // object. Section 3, holding unused, is left out until it is named as a root.
  EXPECT_EQ(reached({basic_object()}, {"start"}), (std::set<SectionKey>{{0, 1}, {0, 2}, {0, 4}}));
  // A second root, listed twice and equal to the entry, adds its section once.
  EXPECT_EQ(reached({basic_object()}, {"start", "unused", "unused", "start"}),
            (std::set<SectionKey>{{0, 1}, {0, 2}, {0, 3}, {0, 4}}));
}

TEST(Reachability, FollowsUndefinedReferencesToAnotherObjectsGlobal) {
  ObjectBuilder a;
  const auto text = a.add_section(code(".text", words({0})));
  a.add_symbol(function("start", text));
  const auto far = a.add_symbol(undefined("far"));
  a.add_relocation({.section = text, .type = 4, .symbol = far});
  ObjectBuilder b;
  // This section comes first so that far's section has index 2. The expected set then shows that a
  // reference pulls in the defining section and not the whole object.
  b.add_section(code(".text.other", words({0})));
  const auto far_text = b.add_section(code(".text.far", words({0})));
  b.add_symbol(function("far", far_text));
  EXPECT_EQ(reached({a.build(), b.build()}, {"start"}), (std::set<SectionKey>{{0, 1}, {1, 2}}));
}

TEST(Reachability, SectionSymbolsAndCyclesStayInsideTheObject) {
  ObjectBuilder b;
  const auto first = b.add_section(code(".text.a", words({0})));
  const auto second = b.add_section(code(".text.b", words({0})));
  b.add_section(code(".text.c", words({0})));
  const auto first_sym = b.add_symbol(section_symbol(first));
  const auto second_sym = b.add_symbol(section_symbol(second));
  b.add_symbol(function("start", first));
  // The two relocations form a loop, a to b and back to a, so the walk has to remember the
  // sections it has visited in order to end. .text.c is referenced by nothing and stays out.
  b.add_relocation({.section = first, .type = 4, .symbol = second_sym});
  b.add_relocation({.section = second, .type = 4, .symbol = first_sym});
  const Objects objects = {b.build()};
  EXPECT_EQ(reached(objects, {"start"}), (std::set<SectionKey>{{0, 1}, {0, 2}}));
  const auto image = link_both(objects, options_for());
  ASSERT_TRUE(image.has_value()) << failure(image);
  // Each section is one word, so the first holds the address of the second, kBase + 4, and the
  // second holds kBase.
  EXPECT_EQ(image->bytes, words({kBase + 4, kBase}));
}

TEST(Reachability, AReferenceNobodyDefinesIsLeftToTheExternals) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  b.add_symbol(function("start", text));
  const auto nowhere = b.add_symbol(undefined("nowhere"));
  b.add_relocation({.section = text, .type = 4, .symbol = nowhere});
  const Objects objects = {b.build()};
  // Reachability succeeds although nowhere has no definition; the missing name becomes an error
  // later, when the relocation is resolved.
  EXPECT_EQ(reached(objects, {"start"}), (std::set<SectionKey>{{0, 1}}));

  EXPECT_EQ(failure(link_both(objects, options_for())), "link error: undefined symbol nowhere");
  auto options = options_for();
  // The same objects link once the name has a value, and that value is both written into the word
  // and exported.
  options.externals = {{"nowhere", 0x1234}};
  const auto image = link_both(objects, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  EXPECT_EQ(image->bytes, words({0x1234}));
  EXPECT_EQ(image->symbols.value_of("nowhere"), 0x1234u);
}

TEST(Reachability, RejectsDuplicateGlobalsBeforeLookingAtRoots) {
  // Each call builds a separate object that defines dup with the given binding in a section of its
  // own.
  const auto defining = [](std::uint8_t binding) {
    ObjectBuilder b;
    const auto text = b.add_section(code(".text.dup", words({0})));
    b.add_symbol(TestSymbol{.name = "dup", .shndx = text, .binding = binding, .type = kFunc});
    return b.build();
  };
  // Neither definition is reachable, and the root does not even exist.
  EXPECT_EQ(unreachable_failure({basic_object(), defining(kGlobal), defining(kWeak)}, {"absent"}),
            "duplicate symbol dup");
  // The order of the bindings is swapped and the entry now exists, and the link still fails: a
  // weak definition does not give way to a global one.
  EXPECT_EQ(failure(link_both({basic_object(), defining(kWeak), defining(kGlobal)}, options_for())),
            "link error: duplicate symbol dup");

  ObjectBuilder twice;
  const auto text = twice.add_section(code(".text", words({0})));
  twice.add_symbol(function("start", text));
  // Both definitions name the same section and offset, so even an exact repeat inside one object
  // counts as a duplicate.
  twice.add_symbol(function("start", text, 0));
  EXPECT_EQ(unreachable_failure({twice.build()}, {"start"}), "duplicate symbol start");
}

TEST(Reachability, RootsMustBeGlobalDefinitionsInObjects) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  b.add_symbol(TestSymbol{.name = "local_start", .shndx = text, .binding = kLocal, .type = kFunc});
  b.add_symbol(function("start", text));
  const Objects objects = {b.build()};
  // start passes as a root and the failure names local_start, because a local definition does not
  // satisfy a root.
  EXPECT_EQ(unreachable_failure(objects, {"start", "local_start"}),
            "missing retained symbol local_start");

  // The entry is the first root; the externals are not consulted.
  auto options = options_for("elsewhere");
  options.externals = {{"elsewhere", 0x4C100}};
  EXPECT_EQ(failure(link_both(objects, options)), "link error: missing retained symbol elsewhere");
  options = options_for();
  // Roots are looked up in the order given: gone is reported, although also_gone would come first
  // by name.
  options.retained_symbols = {"start", "gone", "also_gone"};
  EXPECT_EQ(failure(link_both(objects, options)), "link error: missing retained symbol gone");
}

TEST(Reachability, ASectionIndexTheObjectLacksIsAnObjectError) {
  // As a root's section and as the section of a relocation's symbol.
  ObjectBuilder root;
  root.add_section(code(".text", words({0})));
  // Index 40 lies past the object's section table. The builder writes it as given, which leaves
  // the linker to notice it.
  root.add_symbol(function("start", SectionIndex{40}));
  const auto as_root = link_both({root.build()}, options_for());
  ASSERT_FALSE(as_root.has_value());
  EXPECT_EQ(as_root.error().kind(), ElfError::Kind::Object);

  ObjectBuilder referenced;
  const auto text = referenced.add_section(code(".text", words({0})));
  referenced.add_symbol(function("start", text));
  // The stray symbol is local and is met only by following the relocation from .text, so this
  // covers the second way in which a bad index is reached.
  const auto stray = referenced.add_symbol(
      TestSymbol{.name = "stray", .shndx = SectionIndex{40}, .binding = kLocal, .type = kObject});
  referenced.add_relocation({.section = text, .type = 4, .symbol = stray});
  const auto as_target = link_both({referenced.build()}, options_for());
  ASSERT_FALSE(as_target.has_value());
  EXPECT_EQ(as_target.error().kind(), ElfError::Kind::Object);
  // The two counts differ by one because the second object also carries a relocation section.
  EXPECT_EQ(as_root.error().display(),
            "object error: section index 40 is out of range: the object has 5 sections");
  EXPECT_EQ(as_target.error().display(),
            "object error: section index 40 is out of range: the object has 6 sections");
}

// ---- Placement -------------------------------------------------------------

TEST(Link, AnUnalignedFirstRegionStartsTheImageWithAGap) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0xAAAAAAAA}), 16));
  b.add_symbol(function("start", text));
  auto options = options_for();
  // The region starts at 0x4C018, which is not a multiple of 16, so .text moves up to 0x4C020.
  options.regions = {{0x4C018, 0x50000}};
  const auto image = link_both({b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  EXPECT_EQ(image->entry, 0x4C020u);
  // The bytes begin at the start of the region and not at the first section, so 8 zero bytes come
  // before the word and the segment's image offset is 8.
  EXPECT_EQ(image->bytes, words({0, 0, 0xAAAAAAAA}));
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4C020, 8, 4}}));
}

TEST(Link, GapsSplitSegmentsAndUninitialisedSectionsJoinThem) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0xAAAAAAAA}), 4));
  const auto bss_sec = b.add_section(bss(".bss", 8, 4));
  const auto late = b.add_section(data(".data", words({0xBBBBBBBB}), 32));
  const auto high = b.add_section(data(".data.high", words({0xCCCCCCCC}), 4));
  b.add_symbol(function("start", text));
  b.add_symbol(TestSymbol{.name = "zeros", .shndx = bss_sec, .type = kObject});
  b.add_symbol(TestSymbol{.name = "late", .shndx = late, .type = kObject});
  b.add_symbol(TestSymbol{.name = "high", .shndx = high, .type = kObject});
  auto options = options_for();
  // No relocation refers to these sections, so each has to be kept through a symbol of its own.
  options.retained_symbols = {"zeros", "late", "high"};
  // The first region holds 0x24 bytes. .text takes 0 to 4, .bss 4 to 12 and .data 0x20 to 0x24,
  // which fills it exactly, so .data.high has to go to the second region.
  options.regions = {{0x4C000, 0x4C024}, {0x5C000, 0x5D000}};
  const auto image = link_both({b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  // .text and .bss are contiguous; .data follows an alignment gap of 20
  // bytes; .data.high does not fit the first region and moves to the second
  // without a gap.
  EXPECT_EQ(image->segments,
            (std::vector<LinkedSegment>{{0x4C000, 0, 12}, {0x4C020, 32, 4}, {0x5C000, 36, 4}}));
  // The seven zero words are 8 bytes of .bss and 20 bytes of alignment gap. The last word follows
  // directly at image offset 36 although its address jumps to 0x5C000: a change of region adds no
  // padding.
  EXPECT_EQ(image->bytes, words({0xAAAAAAAA, 0, 0, 0, 0, 0, 0, 0, 0xBBBBBBBB, 0xCCCCCCCC}));
  EXPECT_EQ(image->symbols.value_of("zeros"), 0x4C004u);
  EXPECT_EQ(image->symbols.value_of("high"), 0x5C000u);
}

TEST(Link, PlacesOnlyPlaceableNonEmptySections) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0xAAAAAAAA})));
  // Without the alloc flag the section is reached through its symbol but gets no address.
  const auto note =
      b.add_section(TestSection{.name = ".note", .flags = 0, .contents = words({0xDDDDDDDD})});
  const auto tls = b.add_section(TestSection{.name = ".tdata",
                                             .flags = kAlloc | kWrite | kTls,
                                             .contents = words({0xEEEEEEEE})});
  // This has the same thread-local flag as .tdata but is executable, and it is placed at kBase +
  // 4. The thread-local flag alone therefore does not decide placement.
  const auto tls_code = b.add_section(TestSection{.name = ".tcode",
                                                  .flags = kAlloc | kExecinstr | kTls,
                                                  .contents = words({0xBBBBBBBB})});
  // NOBITS is placed whatever its flags.
  const auto unflagged =
      b.add_section(TestSection{.name = ".bss.plain", .type = kNobits, .flags = 0, .size = 4});
  b.add_symbol(function("start", text));
  b.add_symbol(TestSymbol{.name = "in_note", .shndx = note});
  b.add_symbol(TestSymbol{.name = "in_tls", .shndx = tls});
  b.add_symbol(TestSymbol{.name = "in_tls_code", .shndx = tls_code});
  b.add_symbol(TestSymbol{.name = "in_bss", .shndx = unflagged});
  auto options = options_for();
  // Retaining a symbol makes its section reachable and no more. in_note and in_tls are accepted as
  // roots and are then absent from the image's symbols, without an error.
  options.retained_symbols = {"in_note", "in_tls", "in_tls_code", "in_bss"};
  const auto image = link_both({b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  // The words are .text, .tcode and the zeroed .bss.plain, at kBase, kBase + 4 and kBase + 8.
  EXPECT_EQ(image->bytes, words({0xAAAAAAAA, 0xBBBBBBBB, 0}));
  const support::SymbolMap symbols = {{"in_bss", kBase + 8},
                                      {"in_tls_code", kBase + 4},
                                      {"start", kBase}};
  EXPECT_EQ(image->symbols, symbols);
}

TEST(Link, AZeroSizeSectionIsDiscardedWithItsSymbols) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  const auto empty = b.add_section(code(".text.empty", {}));
  b.add_symbol(function("start", text));
  const auto marker = b.add_symbol(function("marker", empty));
  b.add_symbol(function("empty_start", empty));
  const Objects plain = {b.build()};
  auto options = options_for();
  // marker is a valid root, so the link succeeds, but its empty section is not placed and the name
  // disappears from the symbol table.
  options.retained_symbols = {"marker"};
  const auto image = link_both(plain, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  EXPECT_FALSE(image->symbols.contains("marker"));

  // The entry is defined, so reachability accepts it, but its section is not
  // placed.
  EXPECT_EQ(failure(link_both(plain, options_for("empty_start"))),
            "link error: missing entry symbol empty_start");

  // The builder is extended after its first build. The list plain keeps the earlier bytes, so the
  // relocation exists only in the object built next.
  b.add_relocation({.section = text, .type = 4, .symbol = marker});
  // The same symbol that could vanish quietly becomes an error once a placed section refers to it,
  // because there is no address to write.
  EXPECT_EQ(failure(link_both({b.build()}, options_for())),
            "link error: symbol refers to discarded section");
}

TEST(Link, ReportsPlacementFailuresWithTheSectionName) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", std::vector<std::uint8_t>(0x800)));
  const auto big = b.add_section(code(".text.big", std::vector<std::uint8_t>(0x1000)));
  // The builder is given alignment 0, which ELF treats like 1, and the message below reports it as
  // 1.
  const auto tail = b.add_section(code(".text.tail", std::vector<std::uint8_t>(0x10), 0));
  b.add_symbol(function("start", text));
  b.add_symbol(function("big", big));
  b.add_symbol(function("tail", tail));
  auto options = options_for();
  options.regions = {{0x8000, 0x9000}, {0x1000, 0x2000}};
  options.retained_symbols = {"tail", "big"};
  // In address order the regions are 0x1000 to 0x2000 and 0x8000 to 0x9000. .text takes the first
  // 0x800 bytes, and .text.big, at 0x1000 bytes, needs the whole second region. .text.tail then
  // finds no room, although 0x800 bytes are free in the first: placement does not go back to an
  // earlier region. The 6144 bytes placed are 0x800 + 0x1000, and tail comes last despite being
  // retained first.
  EXPECT_EQ(failure(link_both({b.build()}, options)),
            "link error: retained section .text.tail (16 bytes, alignment 1) cannot fit "
            "executable regions [(4096, 8192), (32768, 36864)] (8192 bytes total, 6144 image "
            "bytes already placed)");

  // The second region is empty and also starts inside the first, so the list is refused before
  // anything is placed.
  options.regions = {{0x1000, 0x2000}, {0x1800, 0x1800}};
  EXPECT_EQ(failure(link_both({b.build()}, options)), "link error: invalid executable region");
  // With no regions given, the one to place into comes from the base, and 0xFFFFFFFF does not
  // leave a valid one.
  EXPECT_EQ(failure(link_both({b.build()},
                              LinkOptions{.image_base = 0xFFFFFFFF, .entry_symbol = "start"})),
            "link error: invalid executable region");

  ObjectBuilder odd;
  const auto twelve = odd.add_section(code(".text", words({0}), 4));
  odd.add_symbol(function("start", twelve));
  // The object is built with alignment 4 and patched to 12 afterwards, so the linker has to reject
  // the value itself.
  EXPECT_EQ(failure(link_both({with_alignment(odd.build(), twelve, 12)}, options_for())),
            "link error: non-power-of-two section alignment");
}

TEST(Link, RefusesSectionContentsOfAnotherSize) {
  // An allocated compressed section: sh_size is the compressed size, which
  // the decompressed contents do not match.
  ObjectBuilder b;
  // Repeating one byte 256 times compresses well, so the stored size cannot equal the decompressed
  // size by chance.
  auto packed = code(".text", std::vector<std::uint8_t>(256, 0x45));
  packed.compress = true;
  const auto text = b.add_section(std::move(packed));
  b.add_symbol(function("start", text));
  EXPECT_EQ(failure(link_both({b.build()}, options_for())),
            "link error: section data size mismatch");
}

// ---- Symbols ---------------------------------------------------------------

TEST(Link, ExternalsOverrideObjectSymbolsButNotTheirRelocations) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0, 0})));
  b.add_symbol(function("start", text));
  const auto shared = b.add_symbol(function("shared", text, 4));
  b.add_relocation({.section = text, .type = 4, .symbol = shared});
  auto options = options_for();
  // Three kinds of external are covered: one that replaces an ordinary symbol, one that replaces
  // the entry, and one that no object mentions.
  options.externals = {{"shared", 0x99}, {"start", 0x4C100}, {"extra", 7}};
  const auto image = link_both({b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  // The exported table shows the external's value, while the word checked at the end still holds
  // the object's own address for the same name.
  EXPECT_EQ(image->symbols.value_of("shared"), 0x99u);
  EXPECT_EQ(image->symbols.value_of("extra"), 7u);
  // The entry comes from the final table, externals included.
  EXPECT_EQ(image->entry, 0x4C100u);
  // A relocation against the object's own definition keeps its address.
  EXPECT_EQ(word_at(*image, 0), kBase + 4);
}

TEST(Link, TheTableMergesExternalsInNameOrderAndRelocationsSeeIt) {
  // Object names "m_code", "start" and "keep"; externals sort before,
  // between, equal to and after them. The undefined "n_data" and "zz" come
  // from externals, and the second object's undefined "m_code" sees the
  // external that replaced the first object's definition.
  ObjectBuilder a;
  // .text is three words long, so m_code at offset 8 is its last word and .text.b starts at kBase
  // + 12.
  const auto text = a.add_section(code(".text", words({0, 0, 0})));
  a.add_symbol(function("start", text));
  a.add_symbol(function("m_code", text, 8));
  const auto n_data = a.add_symbol(undefined("n_data"));
  const auto zz = a.add_symbol(undefined("zz"));
  a.add_relocation({.section = text, .offset = 0, .type = 4, .symbol = n_data});
  a.add_relocation({.section = text, .offset = 4, .type = 4, .symbol = zz});
  ObjectBuilder b;
  const auto other = b.add_section(code(".text.b", words({0})));
  b.add_symbol(function("keep", other));
  const auto m_code = b.add_symbol(undefined("m_code"));
  b.add_relocation({.section = other, .offset = 0, .type = 4, .symbol = m_code});
  auto options = options_for();
  // Nothing refers to .text.b, so keep holds it in the image; otherwise its relocation against
  // m_code would not run.
  options.retained_symbols = {"keep"};
  // No object mentions a or s, yet both must appear in the merged table. s also sorts directly
  // before start, which tests names sharing a prefix.
  options.externals = {{"a", 1}, {"m_code", 2}, {"n_data", 3}, {"zz", 4}, {"s", 5}};
  const auto image = link_both({a.build(), b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  EXPECT_EQ(image->symbols, (support::SymbolMap{{"a", 1},
                                                {"keep", kBase + 12},
                                                {"m_code", 2},
                                                {"n_data", 3},
                                                {"s", 5},
                                                {"start", kBase},
                                                {"zz", 4}}));
  // The first two words hold the externals n_data and zz, whose names no object defines.
  EXPECT_EQ(word_at(*image, 0), 3u);
  EXPECT_EQ(word_at(*image, 4), 4u);
  // The second object has no definition of m_code, so it reads 2 from the table and not kBase + 8.
  // A reference inside the defining object would keep the object's address, as in the test above.
  EXPECT_EQ(word_at(*image, 12), 2u);
}

TEST(Link, AnUndefinedReferenceResolvesToAnotherObjectsLocalSymbol) {
  ObjectBuilder a;
  const auto text = a.add_section(code(".text", words({0})));
  a.add_symbol(function("start", text));
  const auto hidden = a.add_symbol(undefined("hidden"));
  a.add_relocation({.section = text, .type = 4, .symbol = hidden});
  ObjectBuilder b;
  const auto other = b.add_section(code(".text.b", words({0, 0})));
  b.add_symbol(
      TestSymbol{.name = "hidden", .value = 4, .shndx = other, .binding = kLocal, .type = kFunc});
  b.add_symbol(function("keep", other));
  auto options = options_for();
  // keep places .text.b on its own account, so the test does not depend on whether the reference
  // to hidden is followed.
  options.retained_symbols = {"keep"};
  const auto image = link_both({a.build(), b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  // .text.b starts at kBase + 4 and hidden lies 4 bytes into it, which makes kBase + 8.
  EXPECT_EQ(image->symbols.value_of("hidden"), kBase + 8);
  EXPECT_EQ(word_at(*image, 0), kBase + 8);
}

TEST(Link, LocalNamesConflictOnlyInPlacedSections) {
  // Each object defines a local named same. With retained set it also gets the global keep, which
  // a test can name as a root to have the section placed.
  const auto with_local = [](bool retained) {
    ObjectBuilder b;
    const auto text = b.add_section(code(".text.x", words({0})));
    b.add_symbol(TestSymbol{.name = "same", .shndx = text, .binding = kLocal, .type = kObject});
    if (retained) b.add_symbol(function("keep", text));
    return b.build();
  };
  auto options = options_for();
  // Neither section is placed, so the two equal local names do not meet in the table.
  EXPECT_TRUE(link_both({basic_object(), with_local(false), with_local(false)}, options));
  options.retained_symbols = {"keep"};
  // One of the two sections is now placed, and a single placed definition is still no conflict.
  EXPECT_TRUE(link_both({basic_object(), with_local(true), with_local(false)}, options));
  auto both = with_local(true);
  ObjectBuilder second;
  const auto text = second.add_section(code(".text.y", words({0})));
  second.add_symbol(TestSymbol{.name = "same", .shndx = text, .binding = kLocal, .type = kObject});
  // The second object needs a global name of its own: two definitions of keep would fail the check
  // on globals before the local names were compared.
  second.add_symbol(function("keep2", text));
  options.retained_symbols = {"keep", "keep2"};
  EXPECT_EQ(failure(link_both({basic_object(), both, second.build()}, options)),
            "link error: duplicate symbol same");
}

TEST(Link, ExportsAbsoluteGlobalsAndSkipsWhatIsNotADefinition) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  b.add_symbol(TestSymbol{.name = "file.S", .shndx = kAbs, .binding = kLocal, .type = kFile});
  b.add_symbol(TestSymbol{.name = "local_abs", .value = 5, .shndx = kAbs, .binding = kLocal});
  // Both $d and label are untyped locals at the same place in .text. Only label is exported, so
  // the name decides here.
  b.add_symbol(TestSymbol{.name = "$d", .shndx = text, .binding = kLocal});
  b.add_symbol(TestSymbol{.name = "label", .shndx = text, .binding = kLocal});
  b.add_symbol(section_symbol(text));
  b.add_symbol(function("start", text));
  b.add_symbol(TestSymbol{.name = "limit", .value = 0x1234, .shndx = kAbs, .type = kObject});
  b.add_symbol(TestSymbol{.name = "shared_pool", .value = 16, .shndx = kCommon, .type = kObject});
  const auto image = link_both({b.build()}, options_for());
  ASSERT_TRUE(image.has_value()) << failure(image);
  // The file symbol, the local absolute, the section symbol and the common symbol are left out as
  // well. The global absolute limit keeps its value without the base being added.
  const support::SymbolMap symbols = {{"label", kBase}, {"limit", 0x1234}, {"start", kBase}};
  EXPECT_EQ(image->symbols, symbols);
}

// ---- Relocations in a link -------------------------------------------------

TEST(Link, AppliesTheRelocationTableAtTheImageBase) {
  // The instruction shapes the runtime uses: setzi (3), call (8), a split
  // base-relative word offset (9), base-relative and scaled halfwords (6,
  // 15), a REL entry without addend and a data word with one.
  ObjectBuilder b;
  const auto text = b.add_section(
      code(".text", words({0x19000000, 0x18F00000, 0xFFFFFFFF, 0, 0, 0, 0x22200000})));
  // The section is aligned to 16 and is 0x400 bytes longer than far's offset, so far lies inside
  // it.
  const auto target = b.add_section(code(".text.far", std::vector<std::uint8_t>(0x10400), 16));
  b.add_symbol(function("start", text));
  const auto far = b.add_symbol(function("far", target, 0x10000));
  b.add_relocation({.section = text, .offset = 0, .type = 3, .symbol = far});
  b.add_relocation({.section = text, .offset = 4, .type = 8, .symbol = far, .addend = 4});
  b.add_relocation({.section = text, .offset = 8, .type = 9, .symbol = far});
  b.add_relocation({.section = text, .offset = 12, .type = 6, .symbol = far});
  // Offset 14 is the upper half of the word at 12, so this word takes two relocations, and neither
  // may disturb the other's half.
  b.add_relocation({.section = text, .offset = 14, .type = 15, .symbol = far});
  b.add_relocation({.section = text, .offset = 16, .type = 4, .symbol = far, .addend = -8});
  b.add_relocation({.section = text, .offset = 20, .type = 4, .symbol = far, .rela = false});
  const auto image = link_both({b.build()}, options_for());
  ASSERT_TRUE(image.has_value()) << failure(image);
  // .text is 28 bytes, .text.far starts at 0x4C020 and far at 0x5C020.
  const std::uint32_t far_address = 0x5C020;
  EXPECT_EQ(image->symbols.value_of("far"), far_address);
  EXPECT_EQ(word_at(*image, 0), 0x19000000u | far_address);
  // The shift binds tighter than the OR. 0x5C024 / 4 = 0x17009, which goes into the low bits below
  // the opcode.
  EXPECT_EQ(word_at(*image, 4), 0x18F00000u | (far_address + 4) >> 2);
  // (0x5C020 - 0x4C000) / 4 = 0x4008: 0x008 in bits 0-11, 0x4 in bits 16-19.
  EXPECT_EQ(word_at(*image, 8), 0xFFF4F008u);
  // The low half is the distance from the base divided by 4, 0x4008. The high half is the address
  // divided by 16, 0x5C020 / 16 = 0x5C02.
  EXPECT_EQ(word_at(*image, 12), 0x5C02u << 16 | 0x4008u);
  EXPECT_EQ(word_at(*image, 16), far_address - 8);
  EXPECT_EQ(word_at(*image, 20), far_address);
  // No relocation names the last word, so it shows that the writes before it stay in their places.
  EXPECT_EQ(word_at(*image, 24), 0x22200000u);
}

TEST(Link, ResolvesAbsoluteTargetsAndRejectsBadOnes) {
  struct Case {
    TestSymbol symbol;
    std::int64_t addend;
    std::uint32_t type;
    std::string message;  // empty: the link succeeds
  };
  // The value is symbol plus addend. 0x1234 + 0x10 gives the 0x1244 expected below, and 0x1234 -
  // 0x1235 gives -1, which is refused as negative before the type's range matters.
  const Case cases[] = {
      {TestSymbol{.name = "limit", .value = 0x1234, .shndx = kAbs}, 0x10, 4, ""},
      {TestSymbol{.name = "pool", .value = 8, .shndx = kCommon, .type = kObject}, 0, 4,
       "link error: relocation symbol has no section"},
      {TestSymbol{.name = "file.S", .shndx = kAbs, .binding = kLocal, .type = kFile}, 0, 4,
       "link error: relocation symbol has no section"},
      {TestSymbol{.name = "limit", .value = 0x1234, .shndx = kAbs}, -0x1235, 4,
       "link error: negative relocation value"},
      {TestSymbol{.name = "limit", .value = 0x1234, .shndx = kAbs}, 0, 12,
       "link error: unknown tile relocation 12"},
      {TestSymbol{.name = "limit", .value = 0x100, .shndx = kAbs}, 0, 1,
       "link error: unrepresentable relocation type 1 value 0x100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ObjectBuilder b;
    const auto text = b.add_section(code(".text", words({0})));
    b.add_symbol(function("start", text));
    const auto target = b.add_symbol(c.symbol);
    b.add_relocation({.section = text, .type = c.type, .symbol = target, .addend = c.addend});
    const auto image = link_both({b.build()}, options_for());
    // One expected word serves the successful case, so another row with an empty message would
    // have to produce the same 0x1244.
    if (c.message.empty()) {
      ASSERT_TRUE(image.has_value()) << failure(image);
      EXPECT_EQ(word_at(*image, 0), 0x1244u);
    } else {
      EXPECT_EQ(failure(image), c.message);
    }
  }
}

TEST(Link, ReportsValuesBeyondTheirWidth) {
  // Beyond 32 bits: a symbol's offset added to its section's address.
  ObjectBuilder past_end;
  const auto text = past_end.add_section(code(".text", words({0})));
  past_end.add_symbol(function("start", text));
  // 0x4C000 + 0xFFFFFFF0 does not fit 32 bits. No relocation refers to wrapped, so the error comes
  // from giving the symbol its address.
  past_end.add_symbol(function("wrapped", text, 0xFFFFFFF0));
  EXPECT_EQ(failure(link_both({past_end.build()}, options_for())),
            "link error: symbol address overflow");

  // Values only a 64-bit object can hold; the linker does not examine the
  // class, so they reach its checks.
  const auto wide = [](TestSymbol target, std::int64_t addend) {
    ObjectBuilder b;
    b.elf_class(2);
    const auto t = b.add_section(code(".text", words({0})));
    b.add_symbol(function("start", t));
    const auto index = b.add_symbol(target);
    // Type 5 takes any 64-bit value, so the failures below come from computing the value and not
    // from the width of a field.
    b.add_relocation({.section = t, .type = 5, .symbol = index, .addend = addend});
    return b.build();
  };
  // A global absolute symbol enters the exported table, where a value of 0x100000000 is too wide.
  EXPECT_EQ(
      failure(link_both({wide(TestSymbol{.name = "big", .value = 0x100000000, .shndx = kAbs}, 0)},
                        options_for())),
      "link error: absolute symbol value overflow");
  // A local absolute symbol stays out of the table, so only the relocation
  // sees its value.
  const TestSymbol huge{.name = "huge",
                        .value = 0x7FFFFFFFFFFFFFFF,
                        .shndx = kAbs,
                        .binding = kLocal};
  // Adding 1 to the largest signed 64-bit number overflows the sum.
  EXPECT_EQ(failure(link_both({wide(huge, 1)}, options_for())),
            "link error: relocation value overflow");
  const TestSymbol top{.name = "top",
                       .value = 0xFFFFFFFFFFFFFFFF,
                       .shndx = kAbs,
                       .binding = kLocal};
  // This value exceeds the signed 64-bit range by itself, so it fails even with an addend of 0.
  EXPECT_EQ(failure(link_both({wide(top, 0)}, options_for())),
            "link error: relocation value overflow");

  // An offset that wraps once added to its section's image offset.
  ObjectBuilder far_offset;
  far_offset.elf_class(2);
  // A second section is needed because the first has image offset 0, and adding 0 cannot wrap.
  // This one is at image offset 4, where 0xFFFFFFFFFFFFFFFE + 4 wraps to 2, a place inside .text.
  const auto first = far_offset.add_section(code(".text", words({0})));
  const auto second = far_offset.add_section(code(".text.b", words({0})));
  const auto start = far_offset.add_symbol(function("start", first));
  far_offset.add_symbol(function("b", second));
  far_offset.add_relocation(
      {.section = second, .offset = 0xFFFFFFFFFFFFFFFE, .type = 4, .symbol = start});
  auto options = options_for();
  options.retained_symbols = {"b"};
  EXPECT_EQ(failure(link_both({far_offset.build()}, options)),
            "link error: relocation offset overflow");
}

TEST(Link, RejectsARelocationWithoutASymbol) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  b.add_symbol(function("start", text));
  // The addend alone is not taken as an absolute address: a relocation that names no symbol is
  // refused whatever its addend.
  b.add_relocation({.section = text, .type = 4, .symbol = kNoSymbol, .addend = 0x100});
  EXPECT_EQ(failure(link_both({b.build()}, options_for())),
            "link error: unsupported relocation target Absolute");
}

// Test that a failure at a relocation keeps its fixed message and names the
// relocation as the last line of the report: the object, the section and
// offset of the place, the type by name and what it is against (a symbol's
// name, a section symbol's section, nothing for an absolute target).
TEST(Link, AFailedRelocationNamesItsPlace) {
  struct Case {
    std::uint32_t type;
    std::uint64_t offset;
    const char* target;  // "far", "nowhere", "section" or "none"
    std::string message;
    std::string place;
  };
  // .text.x is 32 bytes long, so .text.b starts at 0x4C020, the value in the section row. In the
  // last row the field would cover 0x1e to 0x22 and pass the section's end at 0x20.
  const Case cases[] = {
      {9, 0x1c, "far", "unrepresentable relocation type 9 value 0x4bffe",
       "kernel.o:(.text.x+0x1c): relocation R_IPU_BASE16_DIV4_SPLIT against `far`"},
      {4, 0x4, "nowhere", "undefined symbol nowhere",
       "kernel.o:(.text.x+0x4): relocation R_IPU_ABS32 against `nowhere`"},
      {1, 0x8, "section", "unrepresentable relocation type 1 value 0x4c020",
       "kernel.o:(.text.x+0x8): relocation R_IPU_ABS8 against `.text.b`"},
      {4, 0x0, "none", "unsupported relocation target Absolute",
       "kernel.o:(.text.x+0x0): relocation R_IPU_ABS32"},
      {12, 0x10, "far", "unknown tile relocation 12",
       "kernel.o:(.text.x+0x10): relocation type 12 against `far`"},
      {4, 0x1e, "far", "relocation outside section",
       "kernel.o:(.text.x+0x1e): relocation R_IPU_ABS32 against `far`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    ObjectBuilder b;
    const auto text = b.add_section(code(".text.x", words({0, 0, 0, 0, 0, 0, 0, 0})));
    // Only the section case refers to this section, so only there is it reached and given an
    // address.
    const auto other = b.add_section(code(".text.b", words({0})));
    b.add_symbol(function("start", text));
    const auto far = b.add_symbol(TestSymbol{.name = "far", .value = 0x4BFFE, .shndx = kAbs});
    const auto nowhere = b.add_symbol(undefined("nowhere"));
    const auto section = b.add_symbol(section_symbol(other));
    const std::string target = c.target;
    const SymbolIndex symbol = target == "far"       ? far
                               : target == "nowhere" ? nowhere
                               : target == "section" ? section
                                                     : kNoSymbol;
    b.add_relocation({.section = text, .offset = c.offset, .type = c.type, .symbol = symbol});
    const Objects objects = {b.build()};
    // The link over bytes names the object by its index.
    const auto unnamed = link_both(objects, options_for());
    ASSERT_FALSE(unnamed.has_value());
    // The location is a pointer that may be null, so this check is fatal before it is
    // dereferenced.
    ASSERT_NE(unnamed.error().where(), nullptr);
    // Dropping the eight characters of "kernel.o" leaves the section, offset, type and target,
    // which must be the same whichever way the object is named.
    EXPECT_EQ(unnamed.error().where()->display(), "object 0" + c.place.substr(8));

    const std::vector<std::string> names = {"kernel.o"};
    // The names are passed next to the objects, one for each, and replace the "object 0" form in
    // the report.
    const auto prepared = PreparedObjects::prepare(objects, names);
    ASSERT_TRUE(prepared.has_value());
    const auto image = link(*prepared, options_for());
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().display(), "link error: " + c.message);
    // display() gives only the message; report() adds the place as its cause. The fixed message
    // therefore stays the same wherever the failure happens.
    EXPECT_EQ(support::report(image.error()),
              "link error: " + c.message + "\n\nCaused by:\n    " + c.place);
  }
}

TEST(Link, ASymbolIndexOutsideTheTableIsAnObjectError) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  b.add_symbol(function("start", text));
  // The symbol table has no entry 40. This is a fault in the object and not in the link, hence the
  // Object kind checked below.
  b.add_relocation({.section = text, .type = 4, .symbol = SymbolIndex{40}});
  const auto image = link_both({b.build()}, options_for());
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind(), ElfError::Kind::Object);
}

TEST(Link, IgnoresRelocationsOfSectionsThatAreNotPlaced) {
  // A retained symbol in a non-allocated section: the section is reached but
  // not placed, so its (unapplicable) relocations never run.
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0})));
  const auto note =
      b.add_section(TestSection{.name = ".comment", .flags = 0, .contents = words({0})});
  b.add_symbol(function("start", text));
  const auto start_sym = b.add_symbol(function("noted", note));
  // Type 12 is unknown to the linker and fails when applied, so a successful link proves that this
  // relocation was skipped.
  b.add_relocation({.section = note, .type = 12, .symbol = start_sym});
  auto options = options_for();
  options.retained_symbols = {"noted"};
  const auto image = link_both({b.build()}, options);
  ASSERT_TRUE(image.has_value()) << failure(image);
  EXPECT_EQ(image->bytes, words({0}));
}

// A relocation field that runs past its own section would land in the next
// section placed after it; the link refuses it instead of corrupting it.
TEST(Link, KeepsEachRelocationInsideItsOwnSection) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0x45000000})));
  const auto next = b.add_section(code(".text.next", words({0x12345678})));
  b.add_symbol(function("start", text));
  const auto next_sym = b.add_symbol(function("next", next));
  // Offset 4 is the first byte after the four-byte .text, where .text.next lies. The place is
  // inside the image, so a check against the whole image would let the write through.
  b.add_relocation({.section = text, .offset = 4, .type = 4, .symbol = next_sym});
  auto options = options_for();
  options.retained_symbols = {"next"};
  EXPECT_EQ(failure(link_both({b.build()}, options)), "link error: relocation outside section");

  ObjectBuilder straddling;
  const auto t = straddling.add_section(code(".text", words({0x45000000})));
  straddling.add_symbol(function("start", t));
  const auto self = straddling.add_symbol(section_symbol(t));
  // Type 3 touches four bytes, so from offset 2 it would cover 2 to 6 in a section of 4.
  straddling.add_relocation({.section = t, .offset = 2, .type = 3, .symbol = self});
  EXPECT_EQ(failure(link_both({straddling.build()}, options_for())),
            "link error: relocation outside section");
}

// ---- Per-tile links ----------------------------------------------------------

TEST(Link, PlacementDoesNotDependOnExternalValues) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0, 0x19000000, 0})));
  const auto state = b.add_section(bss(".bss", 16, 8));
  b.add_symbol(function("start", text));
  // slots lies in a section behind .text, so its address would move if an external's value
  // affected the layout.
  b.add_symbol(TestSymbol{.name = "slots", .shndx = state, .type = kObject});
  const auto program = b.add_symbol(undefined("program"));
  const auto context = b.add_symbol(undefined("context"));
  b.add_relocation({.section = text, .offset = 0, .type = 4, .symbol = program});
  b.add_relocation({.section = text, .offset = 4, .type = 3, .symbol = context});
  const Objects objects = {b.build()};
  const auto prepared = PreparedObjects::prepare(objects);
  ASSERT_TRUE(prepared.has_value());

  auto options = options_for();
  options.retained_symbols = {"slots"};
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  // The first tile's image is kept as the reference for the tiles after it.
  std::optional<LinkedImage> first;
  for (std::uint32_t tile : {0u, 1u, 1471u}) {
    options.externals = {{"program", 0x60000 + tile * 4}, {"context", tile * 8}};
    const auto image = link(*prepared, options);
    ASSERT_TRUE(image.has_value()) << failure(image);
    // The same prepared objects serve all three tiles, and a one-shot link checks each result, so
    // state left over from an earlier tile would be noticed.
    EXPECT_EQ(*image, link(objects, options).value());
    EXPECT_EQ(word_at(*image, 0), 0x60000 + tile * 4);
    // The last tile gives 1471 * 8 = 11768, which fits the 20-bit field, and the field starts as
    // zero, so an OR gives the expected word.
    EXPECT_EQ(word_at(*image, 4), 0x19000000 | tile * 8);
    if (!first) {
      first = *image;
      continue;
    }
    // Segments, entry, object symbols and total size must match the first tile. The external
    // fields are the part that may differ.
    EXPECT_EQ(image->segments, first->segments);
    EXPECT_EQ(image->entry, first->entry);
    EXPECT_EQ(image->symbols.value_of("slots"), first->symbols.value_of("slots"));
    EXPECT_EQ(image->bytes.size(), first->bytes.size());
  }
}

// ---- Relinking with other external values ------------------------------------

// "start" holds a data word of "program" (type 4), a setzi of "context"
// (type 3) and a halfword of "program" with an addend (type 2), beside a
// local reference that no external changes.
Object per_tile_object(std::uint32_t halfword_type = 2) {
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0, 0x19000000, 0, 0})));
  const auto table = b.add_section(data(".data", words({0})));
  b.add_symbol(function("start", text));
  const auto table_sym = b.add_symbol(function("table", table));
  const auto program = b.add_symbol(undefined("program"));
  const auto context = b.add_symbol(undefined("context"));
  b.add_relocation({.section = text, .offset = 0, .type = 4, .symbol = program});
  b.add_relocation({.section = text, .offset = 4, .type = 3, .symbol = context});
  // The addend turns the halfword into program - 0x60000, so program must lie between 0x60000 and
  // 0x6FFFF or the link fails. This gives the relink tests a way to fail through an external's
  // value alone.
  b.add_relocation(
      {.section = text, .offset = 8, .type = halfword_type, .symbol = program, .addend = -0x60000});
  b.add_relocation({.section = text, .offset = 12, .type = 4, .symbol = table_sym});
  return b.build();
}

LinkOptions per_tile_options(std::uint32_t program, std::uint32_t context) {
  auto options = options_for();
  options.retained_symbols = {"table"};
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  // No relocation uses the external named unused, but it still belongs in the exported symbols, so
  // a relink has to carry it along.
  options.externals = {{"program", program}, {"context", context}, {"unused", 7}};
  return options;
}

// The events of one call, message and fields.
template <typename Call>
std::vector<std::pair<std::string, std::vector<support::log::Field>>> events_of(Call call) {
  // The capture lives only for this call, so two results can be compared without one including the
  // other's events. The level of an event is not kept.
  support::log::Capture capture;
  call();
  std::vector<std::pair<std::string, std::vector<support::log::Field>>> out;
  for (const auto& event : capture.events()) out.emplace_back(event.message, event.fields);
  return out;
}

TEST(RelinkTemplate, RewritesOnlyExternalFieldsAndMatchesAFullLink) {
  const Objects objects = {per_tile_object()};
  const auto prepared = PreparedObjects::prepare(objects);
  ASSERT_TRUE(prepared.has_value());
  const auto relink = RelinkTemplate::make(*prepared, per_tile_options(0x60000, 0));
  // Without this check the comparisons could pass through a fallback that simply links again.
  EXPECT_TRUE(relink.rewrites());

  struct Case {
    std::uint32_t program;
    std::uint32_t context;
    // For a success this holds the same marker text that failure() gives for an image, so one
    // comparison covers both outcomes.
    std::string outcome;  // "(linked)" or the full link's message
    std::string place = "";  // where a failed link says it failed
  };
  const Case cases[] = {
      {0x60000, 0, "(linked)"},
      {0x60040, 8, "(linked)"},
      {0x6FFFF, 11768, "(linked)"},
      // The halfword holds program - 0x60000: too wide, or below zero.
      {0x70000, 8, "link error: unrepresentable relocation type 2 value 0x10000",
       "object 0:(.text+0x8): relocation R_IPU_ABS16 against `program`"},
      {0x5FFFF, 8, "link error: negative relocation value",
       "object 0:(.text+0x8): relocation R_IPU_ABS16 against `program`"},
      // The setzi immediate fails first, in relocation order.
      {0x5FFFF, 0x100000, "link error: unrepresentable relocation type 3 value 0x100000",
       "object 0:(.text+0x4): relocation R_IPU_ABS20 against `context`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const LinkOptions options = per_tile_options(c.program, c.context);
    const auto full = link(*prepared, options);
    const auto relinked = relink.link(options.externals);
    EXPECT_EQ(failure(full), c.outcome);
    // This is fatal because the branches below read either the image or the error of both results.
    ASSERT_EQ(relinked.has_value(), full.has_value());
    if (full) {
      EXPECT_EQ(*relinked, *full);
      EXPECT_EQ(word_at(*relinked, 0), c.program);
      EXPECT_EQ(word_at(*relinked, 4), 0x19000000 | c.context);
      EXPECT_EQ(relinked->symbols.value_of("program"), c.program);
    } else {
      EXPECT_EQ(relinked.error(), full.error());
      // Equal reports cover the cause line as well as the message, so a relink must name the same
      // failing relocation as the full link.
      EXPECT_EQ(support::report(relinked.error()), support::report(full.error()));
      ASSERT_NE(relinked.error().where(), nullptr);
      EXPECT_EQ(relinked.error().where()->display(), c.place);
    }
    // A relink must log what a full link logs. This is checked for the failing rows too, where the
    // events stop at the same point.
    EXPECT_EQ(events_of([&] { (void)relink.link(options.externals); }),
              events_of([&] { (void)link(*prepared, options); }));
  }
}

TEST(RelinkTemplate, AnExternalNamedLikeTheEntryGivesTheEntry) {
  const Objects objects = {per_tile_object()};
  const auto prepared = PreparedObjects::prepare(objects);
  ASSERT_TRUE(prepared.has_value());
  auto options = per_tile_options(0x60000, 0);
  // An external named like the entry overrides the object's definition, so the entry becomes one
  // of the values that a relink has to renew.
  options.externals["start"] = 0x4C100;
  const auto relink = RelinkTemplate::make(*prepared, options);
  EXPECT_TRUE(relink.rewrites());
  // The value changes after the template is made: an entry copied from the template would still be
  // 0x4C100.
  options.externals["start"] = 0x4C200;
  const auto relinked = relink.link(options.externals);
  ASSERT_TRUE(relinked.has_value()) << failure(relinked);
  EXPECT_EQ(relinked->entry, 0x4C200u);
  EXPECT_EQ(*relinked, link(*prepared, options).value());
}

TEST(RelinkTemplate, LinksAfreshWhereARewriteCouldDiffer) {
  // Whether the template rewrites; its relink must equal the full link.
  const auto expect_full_link = [](const Objects& objects, const LinkOptions& made,
                                   const LinkOptions& relinked_with) -> bool {
    const auto prepared = PreparedObjects::prepare(objects);
    EXPECT_TRUE(prepared.has_value());
    // EXPECT does not stop the lambda, so it returns here before the failed result is
    // dereferenced.
    if (!prepared) return false;
    const auto relink = RelinkTemplate::make(*prepared, made);
    const auto full = link(*prepared, relinked_with);
    const auto relinked = relink.link(relinked_with.externals);
    // Both calls must agree on success or failure first; the image or the error is compared only
    // when they do.
    EXPECT_EQ(relinked.has_value(), full.has_value()) << failure(full);
    if (full && relinked) {
      EXPECT_EQ(*relinked, *full);
    } else if (!full && !relinked) {
      EXPECT_EQ(relinked.error(), full.error());
    }
    // The result describes the template itself and not the path taken by this one relink.
    return relink.rewrites();
  };

  // Another set of external names: "context" missing is an undefined symbol.
  auto fewer = per_tile_options(0x60000, 8);
  // The template was made with context present, so it can rewrite, but this set of names differs.
  // The relink must then fail exactly as the full link does.
  fewer.externals.erase("context");
  EXPECT_TRUE(expect_full_link({per_tile_object()}, per_tile_options(0x60000, 0), fewer));

  // The template's own link fails: every relink is a full link.
  EXPECT_FALSE(expect_full_link({per_tile_object()}, fewer, per_tile_options(0x60004, 8)));

  // Two fields over one word, one of them an external's: the order of the
  // writes decides the word, so no rewrite is attempted.
  ObjectBuilder b;
  const auto text = b.add_section(code(".text", words({0x19000000})));
  b.add_symbol(function("start", text));
  const auto program = b.add_symbol(undefined("program"));
  const auto self = b.add_symbol(section_symbol(text));
  b.add_relocation({.section = text, .offset = 0, .type = 3, .symbol = program});
  b.add_relocation({.section = text, .offset = 2, .type = 2, .symbol = self});
  auto options = options_for();
  options.externals = {{"program", 0x60000}};
  auto other = options;
  other.externals = {{"program", 0x61234}};
  EXPECT_FALSE(expect_full_link({b.build()}, options, other));
}

}  // namespace
}  // namespace ipu_elf
