/*
 * Pins the exact display and debug texts of the calibrator's errors and the two helpers that pass
 * them outward. with_context wraps a failed result in an ErrorChain, and finish_training turns
 * such a chain into the public CalibratorError. The expected strings include the system's own
 * wording for ENOENT and EACCES, so they depend on the platform's message table.
 */
#include "tactile_calibrator/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ovix::tactile {
namespace {

// Shared by several tests. The debug strings below spell out its code as 2, the value of ENOENT on
// Linux.
const IoError kNotFound = IoError::from_errno(ENOENT);

TEST(CalibratorError, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    CalibratorError error;
    std::string display;
    std::string debug;
  };
  // The model_parse row has quotes inside its message: the display form shows them as they are,
  // while the debug form must escape them.
  const Case cases[] = {
      {CalibratorError::invalid_bag("t len 1 != frames 2"),
       "invalid calibration bag: t len 1 != frames 2", R"(InvalidBag("t len 1 != frames 2"))"},
      {CalibratorError::model_load("/m/d", "reason x"),
       "contact model load failed at /m/d: reason x",
       R"(ModelLoad { path: "/m/d", reason: "reason x" })"},
      {CalibratorError::model_parse("bad \"q\""), "model parse: bad \"q\"",
       R"(ModelParse("bad \"q\""))"},
      {CalibratorError::unsupported("v2"), "unsupported: v2", R"(Unsupported("v2"))"},
      {CalibratorError::contract("n"), "contract violation: n", R"(Contract("n"))"},
      {CalibratorError::train("x"), "training failed: x", R"(Train("x"))"},
      {CalibratorError::training_cancelled(), "training cancelled", "TrainingCancelled"},
      {CalibratorError::io(kNotFound), "No such file or directory",
       R"(Io(IoError { code: 2, message: "No such file or directory" }))"},
      {CalibratorError::io_ctx("inspect /b", kNotFound), "inspect /b: No such file or directory",
       R"(IoCtx { context: "inspect /b", source: IoError { code: 2, message: "No such file or directory" } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CalibratorError, OnlyIoCtxNamesACause) {
  const CalibratorError ctx = CalibratorError::io_ctx("read /x", kNotFound);
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(ctx.cause(), nullptr);
  EXPECT_EQ(ctx.cause()->text(), "No such file or directory");
  // Io is transparent: the I/O error names no cause of its own.
  EXPECT_EQ(CalibratorError::io(kNotFound).cause(), nullptr);
  EXPECT_EQ(CalibratorError::training_cancelled().cause(), nullptr);
  EXPECT_EQ(CalibratorError::train("x").cause(), nullptr);
}

TEST(ErrorChain, PlainFormIsTheOutermostLinkAlternateFollowsCauses) {
  struct Case {
    ErrorChain chain;
    std::string plain;
    std::string alternate;
  };
  // ErrorChain cannot be copied, so each row builds its chain in place in a plain array. A
  // std::vector filled from the same braces would have to copy the rows and would not compile.
  Case cases[] = {
      {ErrorChain::message("only 99 frames"), "only 99 frames", "only 99 frames"},
      {ErrorChain::context("create /o/x.tmp", IoError::from_errno(EACCES)), "create /o/x.tmp",
       "create /o/x.tmp: Permission denied"},
      {ErrorChain::context("bag 3", CalibratorError::invalid_bag("qpos contains NaN or infinity")),
       "bag 3", "bag 3: invalid calibration bag: qpos contains NaN or infinity"},
      // An IoCtx inside shows its I/O text twice: in its own display and as its cause.
      {ErrorChain::context("write contact model to /o",
                           CalibratorError::io_ctx("read /o/a", kNotFound)),
       "write contact model to /o",
       "write contact model to /o: read /o/a: No such file or directory: No such file or "
       "directory"},
      {ErrorChain::context("w", CalibratorError::io(kNotFound)), "w",
       "w: No such file or directory"},
      {ErrorChain::cancelled(), "training cancelled", "training cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alternate);
    EXPECT_EQ(c.chain.to_string(), c.plain);
    EXPECT_EQ(c.chain.to_string_alternate(), c.alternate);
  }
  EXPECT_EQ(ErrorChain::cancelled().debug(), "TrainingCancellationMarker");
}

TEST(FinishTraining, ConvertsTheInnerResult) {
  using Inner = Result<int, ErrorChain>;
  // finish_training takes an rvalue because the chain inside a failed result can only be moved,
  // hence the temporaries in these calls.
  EXPECT_EQ(*finish_training(Inner(7)), 7);

  auto cancelled = finish_training(Inner(fail(ErrorChain::cancelled())));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), CalibratorError::Kind::TrainingCancelled);
  EXPECT_EQ(cancelled.error().to_string(), "training cancelled");

  // A message that reads like the marker is still a failure: the check is by type.
  auto lookalike = finish_training(Inner(fail(ErrorChain::message("training cancelled"))));
  ASSERT_FALSE(lookalike);
  EXPECT_EQ(lookalike.error().kind(), CalibratorError::Kind::Train);
  EXPECT_EQ(lookalike.error().to_string(), "training failed: training cancelled");

  auto failed = finish_training(Inner(
      fail(ErrorChain::context("write contact model to /o", CalibratorError::model_parse("m")))));
  ASSERT_FALSE(failed);
  // The alternate form becomes the message of the Train error: the context, then ": ", then the
  // display text "model parse: m". Equality also compares path and I/O error, which are empty on
  // both sides.
  EXPECT_EQ(failed.error(), CalibratorError::train("write contact model to /o: model parse: m"));
}

TEST(WithContext, BuildsTheContextOnlyOnFailure) {
  // Counts calls of the context builder, so the test can tell a context that was never built from
  // one built and thrown away.
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("read staged npz /s");
  };
  auto ok = with_context(Result<int, IoError>(1), make);
  ASSERT_TRUE(ok);
  // Success returns before make_context is called, so callers pay for formatting the text only
  // when something failed.
  EXPECT_EQ(built, 0);
  auto bad = with_context(Result<int, IoError>(fail(kNotFound)), make);
  ASSERT_FALSE(bad);
  EXPECT_EQ(built, 1);
  // Checks the alternate form because the plain one shows only the context and would not reveal a
  // lost source.
  EXPECT_EQ(bad.error().to_string_alternate(), "read staged npz /s: No such file or directory");
}

}  // namespace
}  // namespace ovix::tactile
