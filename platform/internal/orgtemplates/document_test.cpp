/*
 * Checks how org templates are read from YAML and JSON text: which value a spelling yields, which
 * error a wrong shape gives, and where oversized input is refused. The YAML documents mostly run
 * through one helper that parses and then decodes, so an expected error may come from either step.
 * The JSON cases hand a parsed value straight to the decoder. The scalar resolver is also tested
 * alone, because the kind it picks decides whether a plain scalar fits a number, a boolean or a
 * text. The tests share no state.
 */
#include "orgtemplates/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/result.h"

namespace tolvanix::orgtemplates {
namespace {

using ::testing::HasSubstr;
using testing::ErrorIs;

// Hands a parse error on unchanged and decodes only a parsed tree. CheckBounds is not called here,
// so the node and depth errors expected in BoundsBeforeDecoding have to come out of ParseYAML or
// DecodeTemplate themselves.
Result<OrgTemplate> Decode(const std::string& text) {
  auto node = ParseYAML(text);
  if (!node.has_value()) return tl::unexpected(node.error());
  return DecodeTemplate(*node);
}

TEST(DocumentTest, DecodesTheTreeWithQuotingKept) {
  auto t = Decode(R"(
name: Acme
description: "01"
defaults:
  runtime: claude-code
  tier: 0x3
  plugins: [a, b]
  category_routing: {bugs: [dev, qa], none: []}
workspaces:
  - name: '~'
    role: ~
    model: null
    runtime: "null"
    idle_interval_seconds: -5
    canvas: {x: 1.5, y: 2}
    external: true
    channels:
      - type: slack
        config: {bot_token: "${TOKEN}", port: 8080, flag: "true", empty: ~}
        allowed_users: ["007", 7]
    schedules:
      - {name: daily, cron_expr: "0 9 * * *", enabled: false}
      - {name: open}
    children:
      - name: Child
        unknown_key: ignored
)");
  // Stops the test on failure, since the lines below dereference t. The message is evaluated only
  // when the check fails, so error() is not read on a success.
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Name, "Acme");
  EXPECT_EQ(t->Description, "01");
  EXPECT_EQ(t->Defaults.Tier, 3);
  EXPECT_EQ(t->Defaults.Plugins, (std::vector<std::string>{"a", "b"}));
  // An empty sequence keeps its key: "none" maps to an empty list rather than vanishing.
  EXPECT_EQ(t->Defaults.Routing,
            (CategoryRouting{{"bugs", {"dev", "qa"}}, {"none", {}}}));
  ASSERT_EQ(t->Workspaces.size(), 1u);
  const OrgWorkspace& w = t->Workspaces[0];
  // The quoted '~' stays a text, while the plain ~ and null below decode to an empty string.
  EXPECT_EQ(w.Name, "~");
  EXPECT_EQ(w.Role, "");
  EXPECT_EQ(w.Model, "");
  EXPECT_EQ(w.Runtime, "null");
  EXPECT_EQ(w.IdleIntervalSeconds, -5);
  EXPECT_EQ(w.CanvasX, 1.5);
  EXPECT_EQ(w.CanvasY, 2);
  EXPECT_TRUE(w.External);
  ASSERT_EQ(w.Channels.size(), 1u);
  // Plain scalars in a text map keep their spelling, so 8080 becomes "8080"; a null leaves its key
  // in place with an empty value.
  EXPECT_EQ(w.Channels[0].Config,
            (std::map<std::string, std::string>{
                {"bot_token", "${TOKEN}"}, {"port", "8080"}, {"flag", "true"}, {"empty", ""}}));
  EXPECT_EQ(w.Channels[0].AllowedUsers, (std::vector<std::string>{"007", "7"}));
  // A missing "enabled" stays unset, which callers can tell apart from an explicit false as in the
  // first schedule.
  EXPECT_FALSE(w.Channels[0].Enabled.has_value());
  ASSERT_EQ(w.Schedules.size(), 2u);
  EXPECT_EQ(w.Schedules[0].Enabled, std::optional<bool>(false));
  EXPECT_FALSE(w.Schedules[1].Enabled.has_value());
  ASSERT_EQ(w.Children.size(), 1u);
  EXPECT_EQ(w.Children[0].Name, "Child");
  // One top-level node plus its child gives 2.
  EXPECT_EQ(countWorkspaces(t->Workspaces), 2);
}

TEST(DocumentTest, InlineJSONDecodesLikeYAML) {
  // The strings "null", "01" and "true" would be null, a number and a boolean as plain YAML
  // scalars; from JSON they must stay texts.
  auto t = DecodeTemplateJSON(jsonx::Json::parse(R"({
    "name": "null", "defaults": {"tier": 2},
    "workspaces": [{"name": "01", "tier": 4, "external": false, "canvas": {"x": 3},
                    "children": [{"name": "true"}]}]})"));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Name, "null");
  EXPECT_EQ(t->Workspaces.at(0).Name, "01");
  EXPECT_EQ(t->Workspaces.at(0).Tier, 4);
  EXPECT_EQ(t->Workspaces.at(0).CanvasX, 3);
  EXPECT_EQ(t->Workspaces.at(0).Children.at(0).Name, "true");
  // A JSON text is a text, even where a number belongs.
  EXPECT_THAT(DecodeTemplateJSON(jsonx::Json::parse(R"({"workspaces": [{"tier": "2"}]})")),
              ErrorIs(Code::kInvalidArgument, "workspaces[0].tier: expected an integer, got \"2\""));
}

TEST(DocumentTest, WrongShapesNameTheirPlace) {
  struct Case {
    std::string doc, error;
  };
  for (const Case& c : std::vector<Case>{
           {"workspaces:\n  - tier: \"2\"\n",
            "line 2: workspaces[0].tier: expected an integer, got \"2\""},
           {"workspaces: {a: 1}\n", "line 1: workspaces: expected a sequence, got a mapping"},
           {"name: [x]\n", "line 1: name: expected a text, got a sequence"},
           {"workspaces:\n  - external: yes\n",
            "line 2: workspaces[0].external: expected a boolean, got \"yes\""},
           {"workspaces:\n  - tier: 99999999999\n",
            "line 2: workspaces[0].tier: expected an integer, got \"99999999999\""},
       }) {
    EXPECT_THAT(Decode(c.doc), ErrorIs(Code::kInvalidArgument, c.error)) << c.doc;
  }
}

TEST(DocumentTest, PlainScalarResolver) {
  struct Case {
    std::string in;
    PlainScalar::Kind kind;
  };
  // Prefixes and exponents need digits after them, so "0x" and "1e" are texts. 9223372036854775808
  // is one above INT64_MAX and becomes a text, not a rounded float.
  for (const Case& c : std::vector<Case>{{"", PlainScalar::kNull},     {"~", PlainScalar::kNull},
                                         {"NULL", PlainScalar::kNull}, {"nul", PlainScalar::kText},
                                         {"True", PlainScalar::kBool}, {"yes", PlainScalar::kText},
                                         {"-12", PlainScalar::kInt},   {"0o17", PlainScalar::kInt},
                                         {"0x1F", PlainScalar::kInt},  {"01", PlainScalar::kInt},
                                         {"1e3", PlainScalar::kFloat}, {"-.5", PlainScalar::kFloat},
                                         {".inf", PlainScalar::kFloat}, {"1.2.3", PlainScalar::kText},
                                         {"1e", PlainScalar::kText},   {"0x", PlainScalar::kText},
                                         {"9223372036854775808", PlainScalar::kText}}) {
    EXPECT_EQ(ResolvePlain(c.in).kind, c.kind) << c.in;
  }
  EXPECT_EQ(ResolvePlain("0x1F").i, 31);
  // The lowest value has no positive counterpart in int64_t, so a resolver that parsed the digits
  // first and negated afterwards would lose it.
  EXPECT_EQ(ResolvePlain("-9223372036854775808").i, INT64_MIN);
}

TEST(DocumentTest, BoundsBeforeDecoding) {
  // Nested aliases that would repeat a subtree exponentially.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Nine lines, b to j, hold ten aliases of the line before. Fully expanded, a has 10 leaves, b
  // has 100 and j has 10^10, although the text itself stays tiny.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
              prev + ", *" + prev + "]\n";
  }
  EXPECT_THAT(Decode(laughs), ErrorIs(Code::kInvalidArgument, "document holds more than 100000 nodes"));
  // A node that holds itself.
  EXPECT_THAT(Decode("a: &a [*a]\n"), ErrorIs(Code::kInvalidArgument, HasSubstr("document")));
  EXPECT_THAT(Decode(std::string(300, '[') + std::string(300, ']')),
              ErrorIs(Code::kInvalidArgument, "document nests deeper than 256 levels"));
  // At the bound the document is decoded (and found to be no mapping).
  EXPECT_THAT(Decode(std::string(256, '[') + std::string(256, ']')),
              ErrorIs(Code::kInvalidArgument, HasSubstr("expected a mapping")));
  // A run of "#" is just a YAML comment, so the size, one byte over the limit, is the only reason
  // to refuse it.
  EXPECT_THAT(ParseYAML(std::string(kMaxDocumentBytes + 1, '#')),
              ErrorIs(Code::kInvalidArgument, "document is larger than 1048576 bytes"));
}

}  // namespace
}  // namespace tolvanix::orgtemplates
