/*
 * Exercises binding from JSON text to filled struct, and the exact error texts on the way.
 * BindBody keeps the field list in one place, and BindText puts ParseObject in front of it, as
 * Bind does. ExpectFull holds the values that decoding kFull must give, so the moving and the
 * copying path are held to the same result. The RequiredKey test calls Bind directly with its own
 * fields.
 */
#include "base/bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvanix::jsonx {
namespace {

using ::testing::ElementsAre;

struct Body {
  std::string name;
  // Not zero, so a test can tell an untouched field from one overwritten with 0.
  int64_t tier = 1;
  std::optional<std::string> parent_id;
  bool enabled = false;
  double ratio = 0;
  std::vector<std::string> tags;
  Json::object_t context;
  Json anything;
};

// Forwarding obj picks the BindObject overload: a const lvalue is copied from, an rvalue is moved
// from.
template <typename J>
Status BindBody(J&& obj, Body* b) {
  return BindObject(std::forward<J>(obj), Required("name", &b->name), Optional("tier", &b->tier),
                    Optional("parent_id", &b->parent_id), Optional("enabled", &b->enabled),
                    Optional("ratio", &b->ratio), Optional("tags", &b->tags),
                    Optional("context", &b->context), Optional("anything", &b->anything));
}

Status BindText(std::string_view text, Body* b) {
  ASSIGN_OR_RETURN(auto obj, ParseObject(text));
  return BindBody(std::move(obj), b);
}

void ExpectFull(const Body& b) {
  EXPECT_EQ(b.name, "n");
  EXPECT_EQ(b.tier, 3);
  EXPECT_EQ(b.parent_id, "p");
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.ratio, 0.5);
  EXPECT_THAT(b.tags, ElementsAre("a", "b"));
  EXPECT_EQ(b.context.at("k"), 1);
  EXPECT_EQ(b.anything, Json::array({1, {{"deep", "x"}}}));
}

// The "unknown" key matches no listed field, so decoding must succeed in spite of it.
constexpr char kFull[] = R"({"name":"n","tier":3,"parent_id":"p","enabled":true,"ratio":0.5,
    "tags":["a","b"],"context":{"k":1},"anything":[1,{"deep":"x"}],"unknown":{"x":1}})";

TEST(BindTest, DecodesListedKeysAndIgnoresOthers) {
  Body b;
  auto st = BindText(kFull, &b);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ExpectFull(b);

  Body d;
  ASSERT_TRUE(BindText(R"({"name":"n","tier":null})", &d).has_value());
  EXPECT_EQ(d.tier, 1);  // null leaves the default
  EXPECT_EQ(d.parent_id, std::nullopt);
}

TEST(BindTest, ConstObjectIsLeftWhole) {
  const Json obj = Parse(kFull).value();
  // The second round would find empty strings and containers if the first had moved values out of
  // obj.
  for (int round = 0; round < 2; ++round) {
    Body b;
    ASSERT_TRUE(BindBody(obj, &b).has_value());
    ExpectFull(b);
  }
  EXPECT_EQ(obj, Parse(kFull).value());
}

TEST(BindTest, RefusalTexts) {
  struct Case {
    std::string body, error;
  };
  // Fields are bound in list order and the first failure wins, so cases about later fields carry a
  // valid name. 1.5 fails the integer check itself, while 9223372036854775808 is an integer one
  // above the int64_t maximum and gets the range text. In ["a",2] the bad element has index 1,
  // hence "tags[1]".
  for (const auto& c : std::vector<Case>{
           {"", "request body is empty"},
           {" \r\n\t", "request body is empty"},
           {"[1]", "request body must be a JSON object"},
           {"null", "request body must be a JSON object"},
           {R"({"tier":2})", R"(field "name" is required)"},
           {R"({"name":""})", R"(field "name" is required)"},
           {R"({"name":null})", R"(field "name" is required)"},
           {R"({"name":5})", R"(field "name" must be a string)"},
           {R"({"name":"n","tier":1.5})", R"(field "tier" must be an integer)"},
           {R"({"name":"n","tier":"2"})", R"(field "tier" must be an integer)"},
           {R"({"name":"n","tier":9223372036854775808})", R"(field "tier" must be an integer in range)"},
           {R"({"name":"n","context":[1]})", R"(field "context" must be an object)"},
           {R"({"name":"n","tags":["a",2]})", R"(field "tags[1]" must be a string)"},
           {R"({"name":"n","enabled":"yes"})", R"(field "enabled" must be a boolean)"},
           {R"({"name":"n","anything":)" + std::string(200, '[') + std::string(200, ']') + "}",
            "invalid JSON: nested deeper than 128 levels"},
       }) {
    SCOPED_TRACE(c.body);
    Body b;
    auto st = BindText(c.body, &b);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsInvalidArgument(st.error()));
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Only the prefix is compared, because the rest of the message is the parser's own wording.
  Body b;
  auto st = BindText("{not json", &b);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("invalid JSON: "));
}

TEST(BindTest, RequiredKeyCountsNullAsPresent) {
  struct Case {
    std::string body;
    std::optional<Json> card;  // nullopt: refused
  };
  // Unlike Required, RequiredKey accepts null and "" because BindOne returns before the null and
  // zero checks.
  for (const auto& c : std::vector<Case>{
           {R"({"id":"a","card":{"skills":[1]}})", Json{{"skills", {1}}}},
           {R"({"id":"a","card":null})", Json(nullptr)},
           {R"({"id":"a","card":""})", Json("")},
           {R"({"id":"a"})", std::nullopt},
       }) {
    SCOPED_TRACE(c.body);
    std::string id;
    // A starting value that no case expects, so a null that was skipped instead of stored would
    // fail the comparison below.
    Json card = "unchanged";
    auto st = Bind(c.body, Required("id", &id), RequiredKey("card", &card));
    if (!c.card.has_value()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), R"(field "card" is required)");
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(card, *c.card);
  }
}

}  // namespace
}  // namespace tolvanix::jsonx
