/*
 * Checks the text, the wrapping and the hints of install-source errors. Errors are built with
 * MakeKindError, wrapped further or given a cause, and then examined through the base error
 * functions as a caller would do it. The hint cases also pin the precedence of the table in
 * nextForError.
 */
#include "installsource/errors.h"

#include <gtest/gtest.h>

namespace kestovan::installsource {
namespace {

TEST(InstallSourceErrors, TextIsKindThenDetail) {
  base::Error err = MakeKindError(errSourceUnreadable, "https://x/a.md: HTTP 404");
  EXPECT_EQ(err.Message(), "install_source: source is not readable: https://x/a.md: HTTP 404");
  EXPECT_TRUE(base::Is(err, errSourceUnreadable));
  EXPECT_FALSE(base::Is(err, errAuthRequired));
  // Unwrapping a kind error without a cause yields its kind.
  EXPECT_EQ(base::Unwrap(err), errSourceUnreadable);
}

TEST(InstallSourceErrors, KindSurvivesWrappingAndKeepsCause) {
  base::Error cause = base::ErrnoError("open /x", ENOENT);
  base::Error err = MakeKindError(errTargetExists, "skill \"a\"", cause);
  // Two layers of context are put around the kind error, so the checks below have to search the
  // chain instead of looking at the outermost error.
  base::Error twice = base::Errorf("apply: {}", base::Errorf("install skill: {}", err));
  EXPECT_TRUE(base::Is(twice, errTargetExists));
  EXPECT_TRUE(base::Is(twice, cause));
  // The errno is found through both layers and then through the cause held by the kind error.
  EXPECT_EQ(base::ErrnoOf(twice), ENOENT);
  const errKind* rec = base::As<errKind>(twice);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->sentinel(), errTargetExists);
  EXPECT_EQ(rec->detail(), "skill \"a\"");
  // Both ways agree here because the cause is a plain errno error that matches no kind; with a
  // cause of an earlier kind they could differ.
  EXPECT_EQ(rec->hint(), nextForError(twice));
  EXPECT_EQ(nextForError(twice),
            "Choose another name, remove the existing entry, or retry MCP installs with "
            "replace=true.");
}

TEST(InstallSourceErrors, HintsByKindInOrder) {
  struct Case {
    base::Error err;
    std::string_view hint_start;
  };
  // The plain error with the same text as errTargetExists gets the general hint, which shows that
  // kinds are matched by identity and not by message.
  const Case cases[] = {
      {MakeKindError(errAuthRequired, "d"), "Authentication is required."},
      {MakeKindError(errRuntimeNotFound, "d"), "Install the missing local runtime"},
      {MakeKindError(errLinkEscapesRoots, "d"), "The link target escapes"},
      {MakeKindError(errHostDenied, "planId mismatch"), "Host denied the install."},
      {MakeKindError(errNoInstallableManifest, "d"), "No installable manifest"},
      {MakeKindError(errManifestInvalid, "d"), "The manifest was found"},
      {MakeKindError(errSourceUnreadable, "d"), "The source could not be read."},
      {MakeKindError(errPluginIncompatible, "d"), kGeneralErrorHint},
      {MakeKindError(errKindMismatch, "d"), kGeneralErrorHint},
      {base::NewError("install_source: target already exists"), kGeneralErrorHint},
      {base::Error(), kGeneralErrorHint},
      // A kind error caused by another kind: the earlier kind in the table wins.
      {MakeKindError(errSourceUnreadable, "d", MakeKindError(errAuthRequired, "x")),
       "Authentication is required."},
  };
  for (const Case& c : cases) {
    // Only the beginning of each hint is compared, so the rest of its wording can change without
    // touching this table.
    EXPECT_TRUE(nextForError(c.err).starts_with(c.hint_start)) << c.err.Message();
  }
}

}  // namespace
}  // namespace kestovan::installsource
