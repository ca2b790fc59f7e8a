/*
 * Checks what a Result holds when built from a Status: the status's error with its kind, or a
 * substitute error when the status is ok.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>

namespace velarion {
namespace {

TEST(Result, FromAFailedStatusCarriesItsError) {
  Result<std::string> r = Status(Error("boom", Error::Kind::kClosed));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "boom");
  EXPECT_EQ(r.error().kind(), Error::Kind::kClosed);
}

TEST(Result, FromAnOkStatusIsAnErrorNotAnEmptyValue) {
  Result<std::string> r = Status::Ok();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "internal error: result without a value");
}

}  // namespace
}  // namespace velarion
