/*
 * Checks that wrapping joins texts outward while identity survives every layer, and that a Result
 * hands back the error it was given.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace pixtrand::base {
namespace {

const Error ErrSentinel = Error::New("sentinel");

// The search runs from the outer error inward only, so inner does not contain outer.
TEST(ErrorTest, WrapKeepsIdentityAndJoinsText) {
  Error inner = Error::Wrap("failed to b", ErrSentinel);
  Error outer = Error::Wrap("failed to a", inner);
  EXPECT_EQ(outer.Message(), "failed to a: failed to b: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));
  // Same text is not the same error.
  EXPECT_FALSE(Is(outer, Error::New("sentinel")));
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ErrorTest, ResultCarriesError) {
  // The cause's text is absent from the message, yet Is still finds it.
  Result<int> r = Fail(Error::WithCause("whole text", ErrSentinel));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "whole text");
  EXPECT_TRUE(Is(r.error(), ErrSentinel));
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace pixtrand::base
