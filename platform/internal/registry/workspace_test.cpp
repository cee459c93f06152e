/*
 * Pins down how workspace input is checked: the text fields, the id and the JSON body of a create
 * request. The first two tests run tables through the validators and compare exact error text, so
 * a reworded message or a reordered check fails here. Accepted ids must come back in one canonical
 * spelling, whichever form came in. The payload test reads one full object, then goes through a
 * list of shapes that must be refused.
 */
#include "registry/workspace.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanix::registry {
namespace {

TEST(ValidateWorkspaceFieldsTest, Table) {
  // The two lengths sit on either side of the name limit: 255 passes and 256 is refused.
  std::string n255(255, 'n'), n256(256, 'n');
  // 128 two-byte characters: 256 bytes.
  std::string multibyte;
  // 128 characters would be well under 255, yet the table expects a refusal, so the limit counts
  // bytes.
  for (int i = 0; i < 128; ++i) multibyte += "é";
  struct Case {
    std::string name, role, model, runtime;
    std::string err;
  } cases[] = {
      {"", "", "", "", ""},
      {n255, std::string(1000, 'r'), std::string(100, 'm'), std::string(100, 'x'), ""},
      {"ok", "", "a|b", "", ""},  // the character rule covers name and role only
      {n256, "", "", "", "name must be at most 255 characters"},
      {multibyte, "", "", "", "name must be at most 255 characters"},
      {"", std::string(1001, 'r'), "", "", "role must be at most 1000 characters"},
      {"", "", std::string(101, 'm'), "", "model must be at most 100 characters"},
      {"", "", "", std::string(101, 'x'), "runtime must be at most 100 characters"},
      {"a\nb", "", "", "", "name must not contain newline characters"},
      {"", "", "m\r", "", "model must not contain newline characters"},
      {"", "", "", "r\n", "runtime must not contain newline characters"},
      {"a{b", "", "", "", "name contains invalid characters"},
      {"", "lead | writer", "", "", "role contains invalid characters"},
      {"x!", "y\n", "", "", "role must not contain newline characters"},  // newlines first
      {"x!", "y|", "", "", "name contains invalid characters"},           // then name, role
      {n256 + "&", "", "", "", "name contains invalid characters"},       // before lengths
  };
  for (const auto& c : cases) {
    Status st = validateWorkspaceFields(c.name, c.role, c.model, c.runtime);
    // An empty err stands for success, so one comparison covers both outcomes: an unexpected error
    // shows its text against "", and a missed one shows "" against the expected text.
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.err) << c.name << "/" << c.role;
  }
}

TEST(ValidateWorkspaceIDTest, StandardAndDatabaseForms) {
  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {canon, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{" + canon + "}", true},
      {"urn:uuid:" + canon, true},
      {"URN:UUID:" + canon, true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      // The database also takes a hyphen after any group of four digits.
      {"0f8f-ad5b-d9cb-469f-a165-7086-7728-950e", true},
      {"{0f8fad5bd9cb469fa16570867728950e}", true},
      {"", false},
      {"x", false},
      {"not-a-uuid", false},
      {"channel:telegram", false},
      {canon.substr(0, 35), false},
      {canon + "1", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fa-d5b-d9cb-469f-a165-70867728950e", false},
      {"0f8f--ad5bd9cb469fa16570867728950e", false},
      {"-" + canon, false},
      {canon + "-", false},
      {"{" + canon, false},
      {"{}", false},
      {"urn:uuid:{" + canon + "}", false},
      {"0f8fad5bd9cb469fa16570867728950", false},
  };
  for (const auto& c : cases) {
    auto r = validateWorkspaceID(c.in);
    // A mismatch must end the test here, because the branches below read the value or the error
    // according to c.ok, not to what r holds.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, canon) << c.in;
    } else {
      EXPECT_EQ(r.error().message(), "invalid workspace id");
    }
  }
}

TEST(CreateWorkspacePayloadTest, ReadsEveryKeyAndRefusesBadShapes) {
  // The null parent_id must read as absent, the negative budget_limit is kept as it is, and the
  // unknown key is ignored rather than refused.
  auto p = CreateWorkspacePayloadFromJson(jsonx::Json::parse(R"({
    "name": "W", "role": "r", "template": "t", "tier": 3, "model": "m", "runtime": "crewai",
    "external": true, "url": "http://127.0.0.1:9", "workspace_dir": "/home/x",
    "workspace_access": "read_only", "parent_id": null, "budget_limit": -5,
    "secrets": {"A": "1"}, "canvas": {"x": 1.5, "y": -2}, "unknown": [1]})"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->name, "W");
  EXPECT_EQ(p->template_name, "t");
  EXPECT_EQ(p->tier, 3);
  EXPECT_TRUE(p->external);
  EXPECT_FALSE(p->parent_id.has_value());
  EXPECT_EQ(p->budget_limit, -5);
  EXPECT_EQ(p->secrets.at("A"), "1");
  EXPECT_EQ(p->canvas.x, 1.5);
  EXPECT_EQ(p->canvas.y, -2);

  // The tier 4294967296 is 2^32, which would become 0 if it were cut to 32 bits, so the reader
  // needs a range check as well as a type check.
  for (const char* bad :
       {R"({})", R"({"name": ""})", R"({"name": "W", "tier": "2"})",
        R"({"name": "W", "tier": 4294967296})", R"({"name": "W", "secrets": {"A": 1}})",
        R"({"name": "W", "canvas": 3})", R"({"name": "W", "canvas": {"x": "1"}})"}) {
    EXPECT_FALSE(CreateWorkspacePayloadFromJson(jsonx::Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvanix::registry
