/*
 * Pins the text and classification of the package builder's error type, which wraps the errors of
 * the lower layers. Each wrapped error is turned into a variant with its own prefix, and the
 * payload is listed as the cause. The tests compare three renderings, the display text, the debug
 * text and the cause, and also check the full report and equality. The strings are compared
 * exactly, so a change of wording in a lower layer shows up here too.
 */
#include "ipu_package_builder/package_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support_test/error_forms.hpp"

namespace {

using ipu_codegen::PackageBuildError;
using Kind = PackageBuildError::Kind;

TEST(PackageBuildError, EachVariantShowsItsPrefixAndListsThePayloadAsCause) {
  // One row pairs an error with the kind it must report and its expected forms, given as display
  // text, debug text and cause. A null cause means that the error ends the chain.
  struct Case {
    PackageBuildError error;
    Kind kind;
    support_test::ErrorForms forms;
  };
  // Most rows start from a lower layer's error and rely on its implicit conversion to
  // PackageBuildError, where the payload type picks the kind. The invalid row has just a message
  // and so no cause. The stage row has to name its kind, because one StageError type serves
  // several kinds.
  const Case cases[] = {
      {ipu_codegen::CodegenError::invalid("missing runtime symbol korvane_static_complete"),
       Kind::Codegen,
       {"code generation failed: invalid tile program: missing runtime symbol "
        "korvane_static_complete",
        "Codegen(Invalid(\"missing runtime symbol korvane_static_complete\"))",
        "invalid tile program: missing runtime symbol korvane_static_complete"}},
      {ipu_elf::ElfError::tool("popc exited with exit status: 1"),
       Kind::Elf,
       {"ELF processing failed: tool failed: popc exited with exit status: 1",
        "Elf(Tool(\"popc exited with exit status: 1\"))",
        "tool failed: popc exited with exit status: 1"}},
      {ipu_exchange::ExchangeError(ipu_exchange::ExchangeError::Tile{support::LogicalTile{1472}}),
       Kind::Exchange,
       {"exchange encoding failed: logical tile 1472 is out of range", "Exchange(Tile(1472))",
        "logical tile 1472 is out of range"}},
      {ipu_package::PackageError::invalid("application has no tiles"),
       Kind::Package,
       {"package construction failed: invalid package: application has no tiles",
        "Package(Invalid(\"application has no tiles\"))",
        "invalid package: application has no tiles"}},
      {support::IoError(ENOENT),
       Kind::Io,
       {"I/O error: No such file or directory (os error 2)",
        "Io(Os { code: 2, message: \"No such file or directory\" })",
        "No such file or directory (os error 2)"}},
      {support::ConversionError{},
       Kind::Integer,
       {"integer conversion failed: out of range integral type conversion attempted",
        "Integer(TryFromIntError(()))", "out of range integral type conversion attempted"}},
      {PackageBuildError::invalid("tile data range overflow"),
       Kind::Invalid,
       {"invalid package build: tile data range overflow", "Invalid(\"tile data range overflow\")",
        nullptr}},
      {PackageBuildError::stage(Kind::Storage, ipu_codegen::StageError("no room")),
       Kind::Storage,
       {"storage layout failed: no room", "Storage(\"no room\")", "no room"}},
  };
  for (const Case& c : cases) {
    // The display text is printed on a mismatch, since the loop gives no other hint of which row
    // failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.forms.display;
    support_test::expect_forms(c.error, c.forms);
  }
}

TEST(PackageBuildError, CausesOfThePayloadFollowIt) {
  // An I/O error inside the toolchain's error: both are listed, numbered.
  const PackageBuildError error = ipu_elf::ElfError(support::IoError(EACCES));
  // The headline already contains the payload's text, and the payload is still repeated as cause
  // 0. Its own source follows as cause 1, so the chain goes from PackageBuildError to ElfError to
  // IoError.
  EXPECT_EQ(support::report(error),
            "ELF processing failed: I/O error: Permission denied (os error 13)\n\n"
            "Caused by:\n    0: I/O error: Permission denied (os error 13)\n"
            "    1: Permission denied (os error 13)");
}

// Every row uses the same payload "x", so the prefix and the variant name can come from the kind
// alone. A new stage kind needs its own row here.
TEST(PackageBuildError, StageVariantsHaveTheirOwnPrefixes) {
  struct Case {
    Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Kind::Mid, "mid-level lowering failed: x", "Mid(\"x\")"},
      {Kind::Low, "tile scheduling failed: x", "Low(\"x\")"},
      {Kind::Kernel, "kernel planning failed: x", "Kernel(\"x\")"},
      {Kind::Placement, "placement failed: x", "Placement(\"x\")"},
      {Kind::ExchangeLowering, "exchange lowering failed: x", "ExchangeLowering(\"x\")"},
      {Kind::TileLowering, "tile-program lowering failed: x", "TileLowering(\"x\")"},
      {Kind::Storage, "storage layout failed: x", "Storage(\"x\")"},
  };
  for (const Case& c : cases) {
    const PackageBuildError error = PackageBuildError::stage(c.kind, ipu_codegen::StageError("x"));
    EXPECT_EQ(error.kind(), c.kind);
    // The cause is the bare stage message, without the prefix that the display text puts before
    // it.
    support_test::expect_forms(error, {c.display, c.debug, "x"});
  }
}

TEST(PackageBuildError, DebugFormNamesTheVariant) {
  EXPECT_EQ(PackageBuildError::invalid("m").debug(), "Invalid(\"m\")");
  // Debug forms nest: the inner error prints its own variant inside the outer one, which keeps a
  // package error distinct from a direct Invalid with the same message.
  EXPECT_EQ(PackageBuildError(ipu_package::PackageError::invalid("m")).debug(),
            "Package(Invalid(\"m\"))");
  EXPECT_EQ(PackageBuildError(support::ConversionError{}).debug(), "Integer(TryFromIntError(()))");
  EXPECT_EQ(PackageBuildError::invalid("m"), PackageBuildError::invalid("m"));
  // Equality looks at the message as well as the variant.
  EXPECT_NE(PackageBuildError::invalid("m"), PackageBuildError::invalid("n"));
}

}  // namespace
