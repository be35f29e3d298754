/*
 * Checks decoding of a query's JSON text: which spellings and blanks are accepted, and which type
 * mismatches are refused with what message.
 */
#include <gtest/gtest.h>

#include "sdk/pluginspec/pluginclient/query.h"

namespace pluginclient {
namespace {

// Member names match whatever their case, and the unknown `other` is ignored instead of failing
// the decode.
TEST(DecodeQueryTest, LenientMembers) {
  auto q = DecodeQuery(R"({"QUERYTYPE": "get", "serviceid": "httpbin", "refId": "A",
      "Params": {"a": 1, "b": ["x"]}, "fieldsFilter": ["f"], "EmptyFields": true, "other": {}})");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->QueryType, "get");
  EXPECT_EQ(q->ServiceId, "httpbin");
  EXPECT_EQ(q->RefId, "") << "ref id comes from the host's query, not the JSON";
  ASSERT_EQ(q->Params.size(), 2u);
  EXPECT_EQ(q->Params.at("a"), json::Value(1));
  EXPECT_EQ(q->FieldsFilter, std::vector<std::string>{"f"});
  EXPECT_TRUE(q->EmptyFields);
}

// Empty text, white space and null, for the document or for its params, all decode to an empty
// query, so callers need no check of their own beforehand.
TEST(DecodeQueryTest, BlankAndNullAreEmpty) {
  for (const char* text : {"", "  \n", "{}", "null", R"({"params": null})"}) {
    SCOPED_TRACE(text);
    auto q = DecodeQuery(text);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_TRUE(q->QueryType.empty());
    EXPECT_TRUE(q->Params.empty());
  }
}

// A wrong type is refused, not converted, and the message names the field, or `(root)` when the
// document itself has the wrong type.
TEST(DecodeQueryTest, Errors) {
  struct {
    const char* text;
    const char* want;  // empty: any message
  } cases[] = {
      {R"({"queryType": 5})", "cannot read number into field \"queryType\" of type string"},
      {R"({"params": []})", "cannot read array into field \"params\" of type map"},
      {R"({"emptyFields": "yes"})", "cannot read string into field \"emptyFields\" of type boolean"},
      {R"({"queryType": )", ""},
      {R"("text")", "cannot read string into field \"(root)\" of type Query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = DecodeQuery(c.text);
    ASSERT_FALSE(q.ok());
    // The cut-off text must fail with some message, but its wording is left to the JSON parser.
    if (*c.want) {
      EXPECT_EQ(q.error().Message(), c.want);
    } else {
      EXPECT_FALSE(q.error().Message().empty());
    }
  }
}

}  // namespace
}  // namespace pluginclient
