// The kinds of errors: each failure says what it is by its code, while its text
// stays the one the user reads.
#include "util/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "json/json.h"
#include "platform/files.h"
#include "test_util.h"

namespace quenvar {
namespace {

TEST(Status, SuccessAndFailureGoByTheCode) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(StatusCode::kOk, Status::OK().code());
  // An error without a text is still an error.
  Status empty = Status::Error("");
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(StatusCode::kUnknown, empty.code());

  static const struct {
    Status status;
    StatusCode code;
  } cases[] = {
      {Status::Error("e"), StatusCode::kUnknown},
      {Status::Invalid("e"), StatusCode::kInvalid},
      {Status::Unavailable("e"), StatusCode::kUnavailable},
      {Status::Unauthenticated("e"), StatusCode::kUnauthenticated},
      {Status::DeviceLimit("e"), StatusCode::kDeviceLimit},
      {Status::Refused("e"), StatusCode::kRefused},
      {Status::FromErrno("e", EACCES), StatusCode::kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.code, c.status.code());
    EXPECT_EQ(c.code == StatusCode::kDeviceLimit, IsDeviceLimitError(c.status));
    // A Result passes its error on with the kind.
    Result<int> r = c.status;
    EXPECT_EQ(c.code, r.status().code());
  }
}

TEST(Status, ErrnoKeepsItsContext) {
  Status s = Status::FromErrno("open /nowhere", ENOENT);
  EXPECT_EQ(StatusCode::kIo, s.code());
  EXPECT_EQ("open /nowhere: No such file or directory", s.message());
}

TEST(Status, KindsWhereFailuresArise) {
  testing::TempDir dir;
  Result<std::string> missing = platform::Directory(dir.path()).Read("missing");
  EXPECT_EQ(StatusCode::kIo, missing.status().code()) << missing.status().message();
  for (const char* text : {"{", "[1,]", "\xEF\xBB\xBF{}", "{\"a\":1} 2"}) {
    Result<json::Value> v = json::ParseStrict(text);
    EXPECT_EQ(StatusCode::kInvalid, v.status().code()) << text << ": " << v.status().message();
  }
}

}  // namespace
}  // namespace quenvar
