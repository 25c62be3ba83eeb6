/*
 * Builds small section and symbol descriptions for test objects and links the finished objects
 * along several routes that must agree. The one-shot `link` of the raw bytes is the reference:
 * `link_both` compares each other route with it and returns it, so a test inspects one result
 * while the rest are checked on the side. Disagreements are recorded as non-fatal test failures,
 * and control still comes back to the calling test.
 */
#include "link_fixture.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace ipu_elf::link_test {

using namespace ipu_elf_test;

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t v : values) {
    // Lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11, which
    // `word_at` reads back as the same number.
    for (int shift = 0; shift < 32; shift += 8) {
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  return out;
}

TestSection code(std::string name, std::vector<std::uint8_t> contents, std::uint64_t alignment) {
  return TestSection{.name = std::move(name),
                     .type = kProgbits,
                     .flags = kAlloc | kExecinstr,
                     .contents = std::move(contents),
                     .alignment = alignment};
}

TestSection data(std::string name, std::vector<std::uint8_t> contents, std::uint64_t alignment) {
  return TestSection{.name = std::move(name),
                     .type = kProgbits,
                     .flags = kAlloc | kWrite,
                     .contents = std::move(contents),
                     .alignment = alignment};
}

// A section of this type occupies memory but has no bytes in the file, so its length is given as
// `size` and no contents are set.
TestSection bss(std::string name, std::uint64_t size, std::uint64_t alignment) {
  return TestSection{.name = std::move(name),
                     .type = kNobits,
                     .flags = kAlloc | kWrite,
                     .size = size,
                     .alignment = alignment};
}

TestSymbol function(std::string name, SectionIndex shndx, std::uint64_t value) {
  return TestSymbol{.name = std::move(name),
                    .value = value,
                    .shndx = shndx,
                    .binding = kGlobal,
                    .type = kFunc};
}

TestSymbol undefined(std::string name) {
  return TestSymbol{.name = std::move(name), .shndx = kUndef, .binding = kGlobal};
}

TestSymbol section_symbol(SectionIndex shndx) {
  return TestSymbol{.shndx = shndx, .binding = kLocal, .type = kSectionType};
}

namespace {

// Errors compare by kind and by their full rendering, causes included.
void expect_same_error(const ElfError& expected, const ElfError& actual, int round) {
  EXPECT_EQ(expected.kind(), actual.kind()) << "round " << round;
  EXPECT_EQ(expected.debug(), actual.debug()) << "round " << round;
  EXPECT_EQ(support::report(expected), support::report(actual)) << "round " << round;
}

}  // namespace

std::expected<LinkedImage, ElfError> link_both(const Objects& objects, const LinkOptions& options) {
  auto one_shot = link(objects, options);
  const auto prepared = PreparedObjects::prepare(objects);
  if (!prepared) {
    // When preparation fails there is nothing to relink, so the one-shot link must have failed
    // too, with the same error. An EXPECT does not stop the function, hence the separate test
    // before `error()` is read.
    EXPECT_FALSE(one_shot.has_value());
    if (!one_shot) {
      expect_same_error(one_shot.error(), prepared.error(), 0);
    }
    return one_shot;
  }
  // Rounds 0 and 1 are the prepared objects linked twice, 2 the extended ones and 3 the template;
  // the number in a failure message tells which route differed.
  const auto compare = [&](const std::expected<LinkedImage, ElfError>& again, int round) {
    EXPECT_EQ(one_shot.has_value(), again.has_value()) << "round " << round;
    if (one_shot && again) {
      EXPECT_EQ(*one_shot, *again) << "round " << round;
    } else if (!one_shot && !again) {
      expect_same_error(one_shot.error(), again.error(), round);
    }
  };
  for (int round = 0; round < 2; ++round) compare(link(*prepared, options), round);

  // The first object prepared alone and the others added to it.
  if (!objects.empty()) {
    // `first(1)` needs at least one object, hence the guard. With exactly one, `extend` gets an
    // empty span and must still succeed.
    const auto first = PreparedObjects::prepare(std::span(objects).first(1));
    EXPECT_TRUE(first.has_value());
    if (first) {
      const auto extended = first->extend(std::span(objects).subspan(1));
      EXPECT_TRUE(extended.has_value());
      if (extended) compare(link(*extended, options), 2);
    }
  }
  // A relink template of the same options, relinked with their externals.
  compare(RelinkTemplate::make(*prepared, options).link(options.externals), 3);
  return one_shot;
}

std::string failure(const std::expected<LinkedImage, ElfError>& result) {
  // Reading `error()` of a successful result is undefined, so success gets a text of its own that
  // a comparison with an expected message will show.
  return result ? std::string("(linked)") : result.error().display();
}

std::uint32_t word_at(const LinkedImage& image, std::size_t offset) {
  // Records a failure and returns 0 rather than reading past the end, so the calling test goes on.
  if (offset + 4 > image.bytes.size()) {
    ADD_FAILURE() << "word at " << offset << " is outside the image";
    return 0;
  }
  return support::load_le32(image.bytes.data() + offset);
}

}  // namespace ipu_elf::link_test
