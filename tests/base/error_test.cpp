#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/result.h"

namespace {

const base::Error kMarker = base::Error::Sentinel("missing query parameter");

struct HttpDetail : base::ErrorDetail {
  explicit HttpDetail(int c) : code(c) {}
  int code;
};

TEST(Error, WrapJoinAndIs) {
  base::Error inner = base::Errorf("param %q: %w", "id", kMarker);
  EXPECT_EQ(inner.Message(), "param \"id\": missing query parameter");
  base::Error outer = base::Error::Wrap(inner, "setup");
  EXPECT_EQ(outer.Message(), "setup: param \"id\": missing query parameter");
  EXPECT_TRUE(base::Is(outer, kMarker));

  base::Error joined = base::Error::Join({base::Error::New("a"), base::Error(), outer});
  EXPECT_EQ(joined.Message(), "a\nsetup: param \"id\": missing query parameter");
  EXPECT_TRUE(base::Is(joined, kMarker));
  EXPECT_FALSE(base::Is(base::Error::New("missing query parameter"), kMarker));
  EXPECT_TRUE(base::Error::Join({base::Error(), base::Error()}).IsNil());
}

TEST(Error, SourceMarkerAndDetailSurviveWrapping) {
  base::Error e = base::Error::New("boom").WithSource("downstream").WithDetail(std::make_shared<HttpDetail>(502));
  base::Error w = base::Errorf("fetch: %w", e);
  EXPECT_EQ(w.Source(), "downstream");
  EXPECT_EQ(w.OwnSource(), "");
  ASSERT_NE(base::As<HttpDetail>(w), nullptr);
  EXPECT_EQ(base::As<HttpDetail>(w)->code, 502);
  EXPECT_TRUE(base::Is(w.WithMarker(kMarker), kMarker));
}

TEST(Result, ValueOrError) {
  base::Result<int> ok = 3;
  base::Result<int> bad = base::Error::New("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_THROW((void)bad.value(), base::BadResultAccess);
  EXPECT_THROW(base::Result<int>(base::Error()), base::BadResultAccess);
}

}  // namespace
