/*
 * Calls the signature check and the message builder directly, with no HTTP server in between. The
 * tables cover headers that must pass or fail, deliveries that must be refused and with which
 * error, and workflow runs that must be reported. The accepted cases pin the exact text and
 * metadata, so a change of wording or of a metadata key in the builder has to be made here too.
 */
#include "githubhook/githubhook.h"

#include <gtest/gtest.h>

#include <string>

#include "webhooksig/webhooksig.h"

namespace tolvanix::githubhook {
namespace {

using jsonx::Json;

// Builds the header a sender would attach to body. It uses the same HMACSHA256 as the checker, so
// a fault in that function would cancel out in the table; the fixed vector at the end of the
// signature test covers that.
std::string Sign(std::string_view secret, std::string_view body) {
  return "sha256=" + webhooksig::HexEncode(webhooksig::HMACSHA256(secret, body));
}

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, and char may be signed.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(GitHubSignatureTest, OnlyTheLowerCasePrefixAndTheExactMacPass) {
  const std::string body = R"({"action":"created"})";
  // good has 71 characters: 7 of prefix and 64 digits for a 32-byte MAC, so substr(7) is the
  // digits alone. Dropping one character leaves 63 digits, dropping two leaves 31 whole bytes, and
  // adding "00" makes 33. The row of 64 z's has the right length but no hexadecimal digit.
  const std::string good = Sign("s3cret", body);
  struct Case {
    std::string header;
    bool valid;
  } cases[] = {
      {good, true},
      {"sha256=" + Upper(good.substr(7)), true},  // upper-case digits are fine
      {"SHA256=" + good.substr(7), false},
      {good.substr(0, good.size() - 1), false},  // an odd number of digits
      {good.substr(0, good.size() - 2), false},  // a short MAC
      {good + "00", false},
      {Sign("other", body), false},
      {"sha256=", false},
      {"sha256", false},
      {"", false},
      {"sha256=" + std::string(64, 'z'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyGitHubSignature("s3cret", body, c.header), c.valid) << c.header;
  // HMAC-SHA256 itself, against a published test vector.
  EXPECT_EQ(webhooksig::HexEncode(webhooksig::HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The rows form three groups: event names that are not supported, supported events with an
// unwanted action or conclusion, and bodies that do not fit. "ping" comes with a body that is not
// JSON to pin that the name is judged before parsing, and "requested" comes with a "failure"
// conclusion to show that the action alone is enough to ignore a run.
TEST(GitHubPayloadTest, UnwantedDeliveriesAreToldApartFromBrokenOnes) {
  struct Case {
    std::string event, body;
    const Sentinel* sentinel;  // null: an invalid-payload error
    std::string error;
  } cases[] = {
      {"ping", "not json at all", &errUnsupportedGitHubEvent, ""},
      {"", "{}", &errUnsupportedGitHubEvent, ""},
      {"push", R"({"workspace_id":"w"})", &errUnsupportedGitHubEvent, ""},
      {"Issue_comment", R"({"action":"created"})", &errUnsupportedGitHubEvent, ""},
      {"issue_comment", R"({"action":"edited"})", &errIgnoredGitHubAction, ""},
      {"issue_comment", R"({"action":"deleted"})", &errIgnoredGitHubAction, ""},
      {"pull_request_review_comment", R"({"action":"edited"})", &errIgnoredGitHubAction, ""},
      {"workflow_run", R"({"action":"requested","workflow_run":{"conclusion":"failure"}})",
       &errIgnoredGitHubAction, ""},
      {"workflow_run", R"({"action":"completed","workflow_run":{"conclusion":"success"}})",
       &errIgnoredGitHubAction, ""},
      {"workflow_run", R"({"action":"completed","workflow_run":{"conclusion":"skipped"}})",
       &errIgnoredGitHubAction, ""},
      {"workflow_run", R"({"action":"completed","workflow_run":{"conclusion":"neutral"}})",
       &errIgnoredGitHubAction, ""},
      {"issue_comment", "{not json", nullptr, "invalid issue_comment payload: "},
      {"pull_request_review_comment", "[1]", nullptr,
       "invalid pull_request_review_comment payload: "},
      {"workflow_run", R"({"workflow_run":{"run_number":"7"}})", nullptr,
       "invalid workflow_run payload: "},
      {"issue_comment", R"({"action":"created","issue":"12"})", nullptr,
       "invalid issue_comment payload: "},
  };
  for (const auto& c : cases) {
    auto r = buildGitHubA2APayload(c.event, "d-1", c.body);
    // ASSERT rather than EXPECT, because error() below may only be read when r holds no value; a
    // failure here also ends the remaining rows.
    ASSERT_FALSE(r.has_value()) << c.event << " " << c.body;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.event << " " << c.body << ": " << r.error().message();
    } else {
      // Only the prefix is fixed, and something has to follow it, so the decoder may change its
      // wording without breaking these rows.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.error.size()) << "the decoder's text follows";
    }
  }
}

TEST(GitHubPayloadTest, CommentsBecomeOneTextPartWithTheirMetadata) {
  // "extra", "private" and "title" are members the builder does not bind and must pass over
  // without an error. The comment has blanks and line feeds at both ends so that the trimming
  // shows.
  auto issue = buildGitHubA2APayload("issue_comment", "d-42", R"({
      "workspace_id": "ws-1", "action": "created", "extra": [1, 2],
      "repository": {"full_name": "acme/rocket", "private": true},
      "sender": {"login": "ann"}, "issue": {"number": 12, "title": "t"},
      "comment": {"body": "  \n please look \n\n ", "html_url": "https://example.test/c/1"}})");
  ASSERT_TRUE(issue.has_value()) << issue.error().message();
  EXPECT_EQ(issue->workspace_id, "ws-1");
  // Comparing the whole request also catches a member added or lost. The \n inside the raw string
  // is a JSON escape, which Json::parse turns into the line feed the builder writes.
  EXPECT_EQ(issue->request, Json::parse(R"({
      "method": "message/send",
      "params": {
        "message": {"role": "user", "parts": [{"text": "GitHub issue_comment event (created) in acme/rocket issue #12 by ann:\nplease look"}]},
        "metadata": {"source": "github", "event": "issue_comment", "action": "created",
                     "delivery_id": "d-42", "repository": "acme/rocket", "sender": "ann",
                     "issue_number": 12, "comment_url": "https://example.test/c/1"}}})"));

  // This body has no workspace_id and the delivery id is empty: both must come through as empty
  // strings, not as errors or missing keys.
  auto pr = buildGitHubA2APayload("pull_request_review_comment", "", R"({
      "action": "created", "repository": {"full_name": "acme/rocket"}, "sender": {"login": "bob"},
      "pull_request": {"number": 7}, "comment": {"body": "nit", "html_url": "u"}})");
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  EXPECT_EQ(pr->workspace_id, "");
  EXPECT_EQ(pr->request["params"]["message"]["parts"][0]["text"],
            "GitHub pull_request_review_comment event (created) in acme/rocket PR #7 by bob:\nnit");
  Json meta = pr->request["params"]["metadata"];
  EXPECT_EQ(meta["pull_request_num"], 7);
  EXPECT_EQ(meta["delivery_id"], "");
  // Each comment event has its own key for the number, so the issue key must not appear beside
  // pull_request_num.
  EXPECT_FALSE(meta.contains("issue_number"));
}

TEST(GitHubPayloadTest, ABrokenRunNamesItsShortShaInTheTextAndTheWholeOneInMetadata) {
  const std::string sha40 = "0123456789abcdef0123456789abcdef01234567";
  // shown is the SHA expected in the text: seven characters of the long one, and all of "abcde",
  // which is shorter than seven. The empty conclusion still counts as a break and leaves two
  // spaces between "#5" and "on".
  struct Case {
    std::string sha, shown, conclusion;
  } cases[] = {{sha40, "0123456", "failure"}, {"abcde", "abcde", ""}, {sha40, "0123456", "timed_out"}};
  for (const auto& c : cases) {
    // The id 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. Had it
    // gone through a double on its way to int64_t, it would come back as 9007199254740992 and fail
    // the metadata comparison.
    Json body = {{"action", "completed"},
                 {"repository", {{"full_name", "acme/rocket"}}},
                 {"sender", {{"login", "ci-bot"}}},
                 {"workflow_run",
                  {{"id", 9007199254740993LL}, {"name", "build"}, {"event", "push"},
                   {"status", "completed"}, {"conclusion", c.conclusion}, {"head_branch", "main"},
                   {"head_sha", c.sha}, {"html_url", "https://example.test/run/5"},
                   {"run_number", 5}}}};
    auto r = buildGitHubA2APayload("workflow_run", "d-9", body.dump());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->request["params"]["message"]["parts"][0]["text"],
              "GitHub CI break — workflow 'build' run #5 " + c.conclusion + " on main@" + c.shown +
                  "\nTriggered by: ci-bot (push)\nRepo: acme/rocket\nRun URL: https://example.test/run/5");
    EXPECT_EQ(r->request["params"]["metadata"],
              Json({{"source", "github"}, {"event", "workflow_run"}, {"action", "completed"},
                    {"delivery_id", "d-9"}, {"repository", "acme/rocket"}, {"sender", "ci-bot"},
                    {"workflow_name", "build"}, {"run_id", 9007199254740993LL}, {"run_number", 5},
                    {"conclusion", c.conclusion}, {"head_branch", "main"}, {"head_sha", c.sha},
                    {"run_url", "https://example.test/run/5"}, {"trigger_event", "push"}}));
  }
}

}  // namespace
}  // namespace tolvanix::githubhook
