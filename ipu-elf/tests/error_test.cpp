// Test that every ElfError variant shows its fixed prefix over the payload's
// own text, and that only Io and Object expose a cause.

#include "ipu_elf/error.hpp"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "support_test/error_forms.hpp"

namespace {

using ipu_elf::ElfError;
using ipu_elf::ObjectError;

// One error with the kind and the texts expected of it. `forms` holds the display, the debug text
// and the text of the cause, in that order, with null where no cause is exposed.
struct Case {
  ElfError error;
  ElfError::Kind kind;
  support_test::ErrorForms forms;
};

TEST(ElfError, DisplaysEachVariantOverItsPayload) {
  const Case cases[] = {
      {support::IoError(ENOENT),
       ElfError::Kind::Io,
       {"I/O error: No such file or directory (os error 2)",
        "Io(Os { code: 2, message: \"No such file or directory\" })",
        "No such file or directory (os error 2)"}},
      {ObjectError("invalid section header"),
       ElfError::Kind::Object,
       {"object error: invalid section header", "Object(ObjectError(\"invalid section header\"))",
        "invalid section header"}},
      {ElfError::tool("popc exited with exit status: 1"),
       ElfError::Kind::Tool,
       {"tool failed: popc exited with exit status: 1", "Tool(\"popc exited with exit status: 1\")",
        nullptr}},
      {ElfError::link("duplicate symbol main"),
       ElfError::Kind::Link,
       {"link error: duplicate symbol main", "Link(\"duplicate symbol main\")", nullptr}},
  };
  // The kind is checked apart from the texts, and its failure message carries the expected
  // display, since nothing else in the loop says which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.forms.display;
    support_test::expect_forms(c.error, c.forms);
  }
}

// The payload's text appears twice for an Io error, once behind the prefix and once as the cause.
// A Link error without a place has no cause, so its report ends with the display line.
TEST(ElfError, ReportListsTheWrappedCause) {
  const ElfError error = support::IoError(EACCES);
  EXPECT_EQ(support::report(error), "I/O error: Permission denied (os error 13)\n\nCaused by:\n"
                                    "    Permission denied (os error 13)");
  EXPECT_EQ(support::report(ElfError::link("missing entry symbol start")),
            "link error: missing entry symbol start");
}

// A place told to a Link error leaves its display alone and becomes the
// report's last line; it takes part in equality, and other kinds have none.
TEST(ElfError, ALinkErrorToldWhereKeepsItsMessage) {
  const auto where = std::make_shared<const support::IoError>(
      support::IoError::wrong_kind("kernel.o", "a directory", "a regular file"));
  const ElfError plain = ElfError::link("undefined symbol x");
  const ElfError placed = plain.at(where);
  EXPECT_EQ(placed.kind(), ElfError::Kind::Link);
  EXPECT_EQ(placed.display(), plain.display());
  EXPECT_EQ(placed.message(), "undefined symbol x");
  // Addresses are compared here: both accessors must lead to the shared object itself, not to a
  // copy of it.
  EXPECT_EQ(placed.where(), where.get());
  EXPECT_EQ(placed.source(), where.get());
  EXPECT_EQ(support::report(placed), "link error: undefined symbol x\n\nCaused by:\n"
                                     "    kernel.o is a directory, not a regular file");
  EXPECT_EQ(placed.debug(),
            "Link(\"undefined symbol x\", at: \"kernel.o is a directory, not a regular file\")");
  // Equal displays do not make equal errors, because the place counts too; placing the same
  // message at the same object again gives an equal error.
  EXPECT_NE(placed, plain);
  EXPECT_EQ(placed, plain.at(where));

  // A Tool error accepts the call to `at` but keeps no place from it.
  const ElfError tool = ElfError::tool("popc exited with exit status: 1").at(where);
  EXPECT_EQ(tool.where(), nullptr);
  EXPECT_EQ(tool.source(), nullptr);
}

}  // namespace
