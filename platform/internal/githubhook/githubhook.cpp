/*
 * Checks a delivery's HMAC signature and, in a separate call, turns its JSON body into a
 * message/send request. buildGitHubA2APayload picks a builder by event name; the builder binds the
 * members it wants into locals, refuses unwanted actions, then formats a text and a metadata
 * object beside it. Building does not check the signature, so a caller has to run
 * verifyGitHubSignature itself, on the raw body.
 */
#include "githubhook/githubhook.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/bind.h"
#include "base/strings.h"
#include "crypto/equal.h"
#include "webhooksig/webhooksig.h"

namespace tolvanix::githubhook {

const Sentinel errUnsupportedGitHubEvent{"unsupported github event"};
const Sentinel errIgnoredGitHubAction{"ignored github action"};

namespace {

using jsonx::Json;
using jsonx::Optional;

constexpr std::string_view kSignaturePrefix = "sha256=";

// The members every wanted delivery shares.
struct Common {
  std::string workspace_id, action, repository, sender;
};

// Binds the fields of body[key]; absent or null binds nothing.
template <typename... T>
Status BindMember(const Json& body, std::string_view key, const jsonx::BindField<T>&... fields) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return Ok();
  // A member of another kind, such as "issue": "12", is refused here, whereas a missing "issue"
  // passes and leaves the caller's number at 0.
  if (!it->is_object()) return InvalidArgument(fmt::format("{} must be an object", key));
  return jsonx::BindObject(*it, fields...);
}

// The first failure ends the binding and can leave c partly filled; both builders then return the
// error without reading c.
Status BindCommon(const Json& body, Common& c) {
  RETURN_IF_ERROR(jsonx::BindObject(body, Optional("workspace_id", &c.workspace_id),
                                    Optional("action", &c.action)));
  RETURN_IF_ERROR(BindMember(body, "repository", Optional("full_name", &c.repository)));
  return BindMember(body, "sender", Optional("login", &c.sender));
}

// Json::array states outright that parts is a list, here of one text object; the other braces are
// string-keyed pairs and become objects.
Json Request(std::string text, Json metadata) {
  return {{"method", "message/send"},
          {"params",
           {{"message", {{"role", "user"}, {"parts", Json::array({{{"text", std::move(text)}}})}}},
            {"metadata", std::move(metadata)}}}};
}

Json Metadata(std::string_view event, std::string_view delivery_id, const Common& c) {
  return {{"source", "github"},      {"event", event},
          {"action", c.action},      {"delivery_id", delivery_id},
          {"repository", c.repository}, {"sender", c.sender}};
}

tl::unexpected<Error> Invalid(std::string_view event, const Error& err) {
  return InvalidArgument(fmt::format("invalid {} payload: {}", event, err.message()));
}

// An issue comment or a pull-request review comment: the same shape, told
// apart by the member that holds the number.
Result<Payload> Comment(std::string_view event, std::string_view delivery_id, const Json& body,
                        std::string_view number_member, std::string_view label,
                        std::string_view number_key) {
  Common c;
  int64_t number = 0;
  std::string comment, url;
  Status st = BindCommon(body, c);
  // Each bind runs only while st still holds a value, so the error reported is the first one met.
  if (st.has_value()) st = BindMember(body, number_member, Optional("number", &number));
  if (st.has_value()) {
    st = BindMember(body, "comment", Optional("body", &comment), Optional("html_url", &url));
  }
  if (!st.has_value()) return Invalid(event, st.error());
  // The action is judged only after all members have bound, so {"action":"edited","issue":"12"} is
  // an invalid payload, not an ignored action.
  if (c.action != "created") return Fail(Error(errIgnoredGitHubAction));
  std::string text = fmt::format("GitHub {} event ({}) in {} {} #{} by {}:\n{}", event, c.action,
                                 c.repository, label, number, c.sender, TrimSpace(comment));
  Json meta = Metadata(event, delivery_id, c);
  meta[std::string(number_key)] = number;
  meta["comment_url"] = url;
  return Payload{c.workspace_id, Request(std::move(text), std::move(meta))};
}

Result<Payload> WorkflowRun(std::string_view event, std::string_view delivery_id,
                            const Json& body) {
  Common c;
  int64_t id = 0, run_number = 0;
  std::string name, trigger, status, conclusion, branch, sha, url;
  Status st = BindCommon(body, c);
  if (st.has_value()) {
    st = BindMember(body, "workflow_run", Optional("id", &id), Optional("name", &name),
                    Optional("event", &trigger), Optional("status", &status),
                    Optional("conclusion", &conclusion), Optional("head_branch", &branch),
                    Optional("head_sha", &sha), Optional("html_url", &url),
                    Optional("run_number", &run_number));
  }
  if (!st.has_value()) return Invalid(event, st.error());
  // Conclusions are excluded by name, so one not listed here, such as "failure", "timed_out" or an
  // empty string, counts as a break and is passed on.
  if (c.action != "completed" || conclusion == "success" || conclusion == "skipped" ||
      conclusion == "neutral") {
    return Fail(Error(errIgnoredGitHubAction));
  }
  // substr(0, 7) shortens the SHA for the text only; a shorter or empty one is shown whole, since
  // position 0 is valid for any string.
  std::string text = fmt::format(
      "GitHub CI break \u2014 workflow '{}' run #{} {} on {}@{}\nTriggered by: {} ({})\nRepo: "
      "{}\nRun URL: {}",
      name, run_number, conclusion, branch, sha.substr(0, 7), c.sender, trigger, c.repository,
      url);
  Json meta = Metadata(event, delivery_id, c);
  meta["workflow_name"] = name;
  meta["run_id"] = id;
  meta["run_number"] = run_number;
  meta["conclusion"] = conclusion;
  meta["head_branch"] = branch;
  meta["head_sha"] = sha;
  meta["run_url"] = url;
  // The run's own "event", such as push, needs a key of its own because "event" already holds the
  // delivery's type, workflow_run.
  meta["trigger_event"] = trigger;
  return Payload{c.workspace_id, Request(std::move(text), std::move(meta))};
}

}  // namespace

bool verifyGitHubSignature(std::string_view secret, std::string_view body,
                           std::string_view header) {
  if (!header.starts_with(kSignaturePrefix)) return false;
  // Decoding the sent digits and comparing bytes, rather than comparing text, is what lets
  // upper-case and lower-case digits both match.
  auto sent = webhooksig::HexDecode(header.substr(kSignaturePrefix.size()));
  if (!sent.has_value()) return false;
  return crypto::ConstantTimeEqual(*sent, webhooksig::HMACSHA256(secret, body));
}

Result<Payload> buildGitHubA2APayload(std::string_view event, std::string_view delivery_id,
                                      std::string_view body) {
  // The name is checked before the body is parsed, so an unsupported event gets its sentinel even
  // when its body is not JSON. The match is exact, case included.
  if (event != "issue_comment" && event != "pull_request_review_comment" &&
      event != "workflow_run") {
    return Fail(Error(errUnsupportedGitHubEvent));
  }
  auto doc = jsonx::ParseObject(body);
  if (!doc.has_value()) return Invalid(event, doc.error());
  if (event == "issue_comment") {
    return Comment(event, delivery_id, *doc, "issue", "issue", "issue_number");
  }
  if (event == "pull_request_review_comment") {
    return Comment(event, delivery_id, *doc, "pull_request", "PR", "pull_request_num");
  }
  // The check at the top leaves only workflow_run here. A new event name needs its own branch as
  // well as a place in that check, or its body would be read as a workflow run.
  return WorkflowRun(event, delivery_id, *doc);
}

}  // namespace tolvanix::githubhook
