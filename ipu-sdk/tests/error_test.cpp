// SdkError's forms: the text, debug form and cause of every variant.

#include "ipu_sdk/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "support_test/error_forms.hpp"

namespace {

using ipu_sdk::Diagnostic;
using ipu_sdk::SdkError;

TEST(SdkError, DisplayDebugAndCauseOfEveryVariant) {
  // The forms are, in order, the display text, the debug text and the cause. The cause is nullptr
  // for variants that carry none; here Io and Object have one.
  struct Case {
    SdkError error;
    SdkError::Kind kind;
    support_test::ErrorForms forms;
  };
  // Held in a named string because a case below takes its c_str(), and that pointer must stay
  // valid while the cases are checked.
  const std::string enoent = support::IoError(ENOENT).display();
  const Diagnostic first{"t.S", 1, 5, "unknown mnemonic 'frob'"};
  const Diagnostic second{"t.S", 3, 1, "undefined symbol 'x'"};
  // Assembly has two rows because its text depends on the number of diagnostics. The second row
  // holds three, so one is shown and 3 - 1 = 2 are counted; the repeated diagnostic counts each
  // time it appears.
  const std::vector<Case> cases{
      {SdkError::io("in.S", support::IoError(ENOENT)),
       SdkError::Kind::Io,
       {"cannot access in.S", "Io(\"cannot access in.S\")", enoent.c_str()}},
      {SdkError::assembly({first}),
       SdkError::Kind::Assembly,
       {"t.S:1:5: error: unknown mnemonic 'frob'",
        "Assembly(\"t.S:1:5: error: unknown mnemonic 'frob'\")", nullptr}},
      {SdkError::assembly({first, second, second}),
       SdkError::Kind::Assembly,
       {"t.S:1:5: error: unknown mnemonic 'frob' (and 2 more errors)",
        "Assembly(\"t.S:1:5: error: unknown mnemonic 'frob' (and 2 more errors)\")", nullptr}},
      {SdkError::elf("elf_update: bad"),
       SdkError::Kind::Elf,
       {"ELF error: elf_update: bad", "Elf(\"ELF error: elf_update: bad\")", nullptr}},
      {SdkError::container("bad length of object at byte 12"),
       SdkError::Kind::Container,
       {"malformed popc container: bad length of object at byte 12",
        "Container(\"malformed popc container: bad length of object at byte 12\")", nullptr}},
      {SdkError::target("ipu2"),
       SdkError::Kind::Target,
       {"unsupported target 'ipu2' (the only target is ipu21)",
        "Target(\"unsupported target 'ipu2' (the only target is ipu21)\")", nullptr}},
      {SdkError::object(ipu_elf::ObjectError("not an ELF file")),
       SdkError::Kind::Object,
       {"cannot read the ELF file", "Object(\"cannot read the ELF file\")", "not an ELF file"}},
  };
  for (const Case& c : cases) {
    // The display text names the failing case, as all rows share this line.
    EXPECT_EQ(c.error.kind(), c.kind) << c.forms.display;
    support_test::expect_forms(c.error, c.forms);
  }
}

// Asking another kind of error for its diagnostics is allowed and gives an empty list, so callers
// need not check the kind first.
TEST(SdkError, OnlyAnAssemblyErrorHasDiagnostics) {
  const Diagnostic diagnostic{"t.S", 2, 7, "expected ','"};
  EXPECT_EQ(SdkError::assembly({diagnostic}).diagnostics(), std::vector<Diagnostic>{diagnostic});
  EXPECT_TRUE(SdkError::container("x").diagnostics().empty());
  EXPECT_TRUE(SdkError::io("in.S", support::IoError(EACCES)).diagnostics().empty());
}

}  // namespace
