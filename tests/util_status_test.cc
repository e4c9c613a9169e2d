// The kinds of errors: a failure that a caller acts on says so through its
// predicate, while its text stays the one the user reads.
#include "util/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quenvar {
namespace {

TEST(Status, EachKindAnswersOnlyItsOwnPredicate) {
  EXPECT_TRUE(Status().ok());
  EXPECT_TRUE(Status::OK().ok());
  // An error without a text is still an error.
  EXPECT_FALSE(Status::Error("").ok());

  static const struct {
    const char* what;
    Status status;
    bool unauthenticated, deviceLimit;
  } cases[] = {
      {"success", Status::OK(), false, false},
      {"error", Status::Error("e"), false, false},
      {"errno", Status::FromErrno("e", EACCES), false, false},
      {"unauthenticated", Status::Unauthenticated("e"), true, false},
      {"device limit", Status::DeviceLimit("e"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.unauthenticated, IsUnauthenticated(c.status));
    EXPECT_EQ(c.deviceLimit, IsDeviceLimitError(c.status));
    // A Result passes its error on with the kind.
    Result<int> r = c.status;
    EXPECT_EQ(c.status.ok(), r.ok());
    EXPECT_EQ(c.unauthenticated, IsUnauthenticated(r.status()));
    EXPECT_EQ(c.deviceLimit, IsDeviceLimitError(r.status()));
  }
}

TEST(Status, ErrnoKeepsItsContext) {
  Status s = Status::FromErrno("open /nowhere", ENOENT);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ("open /nowhere: No such file or directory", s.message());
}

}  // namespace
}  // namespace quenvar
