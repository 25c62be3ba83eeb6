/*
 * Checks the texts and copy behaviour of PackageError. A table pairs one error of each listed kind
 * with its display text, debug text and cause text, and a loop hands them to the shared
 * expect_forms helper. A second test copies an error and checks that the copy is equal yet holds
 * its own cause.
 */
#include "ipu_package/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support_test/error_forms.hpp"

namespace {

using ipu_package::PackageError;

TEST(PackageError, EachVariantHasItsTemplateDebugFormAndCause) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    // The third form is the cause's text; it is nullptr for Invalid, which wraps no other error.
    support_test::ErrorForms forms;
  };
  const Case cases[] = {
      {PackageError::invalid("application has no tiles"),
       PackageError::Kind::Invalid,
       {"invalid package: application has no tiles", "Invalid(\"application has no tiles\")",
        nullptr}},
      {PackageError::io(support::IoError(ENOENT)),
       PackageError::Kind::Io,
       {"I/O error: No such file or directory (os error 2)",
        "Io(Os { code: 2, message: \"No such file or directory\" })",
        "No such file or directory (os error 2)"}},
      {PackageError::capnp(ipu_package::CapnpError("message too short")),
       PackageError::Kind::Capnp,
       {"Cap'n Proto error: message too short",
        "Capnp(Error { description: \"message too short\" })", "message too short"}},
      {PackageError::utf8(ipu_package::Utf8Error(3)),
       PackageError::Kind::Utf8,
       {"invalid UTF-8 text: invalid utf-8 sequence after 3 valid bytes",
        "Utf8(Utf8Error { valid_up_to: 3 })", "invalid utf-8 sequence after 3 valid bytes"}},
      {PackageError::schema_enum(ipu_package::NotInSchema(9)),
       PackageError::Kind::SchemaEnum,
       {"unknown schema enum value: 9", "SchemaEnum(NotInSchema(9))", "9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.forms.display;
    support_test::expect_forms(c.error, c.forms);
  }
}

TEST(PackageError, CopiesKeepTheirOwnCause) {
  const PackageError original = PackageError::io(support::IoError(EACCES));
  const PackageError copy = original;
  ASSERT_NE(copy.source(), nullptr);
  // A copy whose cause pointed into the original would dangle once the original is destroyed. The
  // equality below must therefore compare contents, as the two addresses differ.
  EXPECT_NE(copy.source(), original.source());
  EXPECT_EQ(copy, original);
  // An Io error carries no such message; asking for it gives an empty text rather than a failure.
  EXPECT_EQ(copy.invalid_message(), "");
  EXPECT_EQ(PackageError::invalid("x").invalid_message(), "x");
}

}  // namespace
