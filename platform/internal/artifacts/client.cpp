/*
 * Turns typed repository and token requests into HTTP exchanges with the artifacts service, and
 * its JSON envelopes back into typed results. The public calls hand Do an escaped path and, save
 * for a plain read, a JSON body, then decode the bare "result" it returns; errors from Do pass
 * through unchanged. A failure carries text only when no usable exchange or record came about, and
 * also the HTTP status and service code when the service answered with something other than
 * success. Callers pick their own reply by that difference.
 */
#include "artifacts/client.h"

#include <fmt/format.h>

#include <utility>

#include "base/bind.h"
#include "base/strings.h"

namespace tolvanix::artifacts {
namespace {


tl::unexpected<CallError> Failed(std::string text) {
  return tl::unexpected<CallError>(CallError{std::move(text), std::nullopt});
}
// The text is taken first because api is moved from on the next line.
tl::unexpected<CallError> Refused(APIError api) {
  std::string text = api.Text();
  return tl::unexpected<CallError>(CallError{std::move(text), std::move(api)});
}

// Adds a member the service takes as absent when it is empty, false or 0.
template <typename T>
void PutIfSet(jsonx::Json& out, const char* key, const T& v) {
  // T{} is "" for a string, false for a bool and 0 for a number: a depth of 1 is written, a depth
  // of 0 leaves the key out.
  if (v != T{}) out[key] = v;
}

// An absent result decodes to the empty record.
CallResult<Repo> DecodeRepo(const jsonx::Json& v) {
  if (v.is_null()) return Repo{};
  if (!v.is_object()) return Failed("artifacts: decode result: repository is not an object");
  Repo r;
  // One member that does not bind fails the whole decode, so a half-filled record is not passed
  // off as a success.
  auto st = jsonx::BindObject(
      v, jsonx::Optional("name", &r.name), jsonx::Optional("id", &r.id),
      jsonx::Optional("remote_url", &r.remote_url), jsonx::Optional("read_only", &r.read_only),
      jsonx::Optional("description", &r.description),
      jsonx::Optional("created_at", &r.created_at), jsonx::Optional("updated_at", &r.updated_at));
  if (!st.has_value()) return Failed("artifacts: decode result: " + st.error().message());
  return r;
}

}  // namespace

std::string APIError::Text() const {
  return fmt::format("cloudflare artifacts: HTTP {} — code {}: {}", status_code, code, message);
}

// The name and both times are written even when empty; a reader must take a missing read_only as
// false.
jsonx::Json RepoJson(const Repo& r) {
  jsonx::Json out = {{"name", r.name}, {"created_at", r.created_at}, {"updated_at", r.updated_at}};
  PutIfSet(out, "id", r.id);
  PutIfSet(out, "remote_url", r.remote_url);
  PutIfSet(out, "read_only", r.read_only);
  PutIfSet(out, "description", r.description);
  return out;
}

httpx::ClientOptions ClientOptions(std::string no_proxy) {
  return {.timeout = kDefaultTimeout, .no_proxy = std::move(no_proxy)};
}

std::string EscapeSegment(std::string_view s) { return PercentEncode(s, "-_.~"); }

// base_url must come without a trailing slash, as the format adds its own. The namespace is
// escaped here once, so Do can join paths to base_url_ as they stand.
Client::Client(std::string api_token, std::string_view namespace_name, std::string_view base_url,
               httpx::Client http)
    : api_token_(std::move(api_token)),
      base_url_(fmt::format("{}/namespaces/{}", base_url, EscapeSegment(namespace_name))),
      http_(std::move(http)) {}

// path must start with "/" and have its names escaped already. A null body sends neither a body
// nor a Content-Type.
CallResult<jsonx::Json> Client::Do(const Context& ctx, std::string_view method,
                                   std::string_view path, const jsonx::Json* body) {
  httpx::ClientRequest req{.method = std::string(method),
                           .url = base_url_ + std::string(path),
                           .headers = {{"Authorization", "Bearer " + api_token_}}};
  if (body != nullptr) {
    req.body = jsonx::Dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Set when the response head arrives; still 0 afterwards means no answer began.
  int status = 0;
  std::string answer;
  bool cut = false;
  Status st = http_.Stream(
      ctx, req, [&](int s, const httpx::ClientHeaders&) { status = s; },
      [&](std::string_view chunk) {
        // The answer never outgrows the limit, so this subtraction cannot wrap. With 1,048,000 of
        // the 1,048,576 bytes held, room is 576: a chunk of 1,000 bytes adds 576, sets cut and
        // stops the stream.
        size_t room = kMaxAnswerBytes - answer.size();
        answer.append(chunk.substr(0, room));
        cut = chunk.size() >= room;
        return !cut;
      });
  // Stopping at the limit may itself come back as a failed status. With a status line in hand that
  // is still an answer, so it goes on to the parser; other failures end here as text only.
  if (!st.has_value() && !(cut && status != 0)) {
    if (httpx::KindOf(st.error()) == httpx::ClientErrorKind::kBuild) {
      return Failed("artifacts: build request: " + st.error().message());
    }
    return Failed(fmt::format("artifacts: request {} {}: {}", method, path, st.error().message()));
  }
  // An answer cut at the limit does not parse either.
  auto envelope = jsonx::Parse(answer);
  // Still a refusal, since the status is known: an HTML page sent with 502 gives status 502, code
  // 0 and "non-JSON body (status 502)".
  if (!envelope.has_value() || !envelope->is_object()) {
    return Refused({status, 0, fmt::format("non-JSON body (status {})", status)});
  }
  auto success = envelope->find("success");
  // Both signs must agree: a success of true under status 404, or a 200 whose success is missing
  // or not a boolean, falls through to the refusal below.
  if (success != envelope->end() && success->is_boolean() && success->get<bool>() &&
      status < 300) {
    auto result = envelope->find("result");
    return result == envelope->end() ? jsonx::Json() : std::move(*result);
  }
  // These defaults stand when the errors list is missing, empty or does not start with an object;
  // a code that is not an integer stays 0.
  APIError api{status, 0, "unknown error"};
  auto errors = envelope->find("errors");
  if (errors != envelope->end() && errors->is_array() && !errors->empty()) {
    const jsonx::Json& first = (*errors)[0];
    if (first.is_object()) {
      auto code = first.find("code");
      if (code != first.end() && code->is_number_integer()) api.code = code->get<int64_t>();
      api.message = jsonx::GetString(first, "message");
    }
  }
  return Refused(std::move(api));
}

CallResult<Repo> Client::CreateRepo(const Context& ctx, const CreateRepoRequest& req) {
  jsonx::Json body = {{"name", req.name}};
  PutIfSet(body, "description", req.description);
  PutIfSet(body, "default_branch", req.default_branch);
  PutIfSet(body, "read_only", req.read_only);
  auto result = Do(ctx, "POST", "/repos", &body);
  if (!result.has_value()) return tl::unexpected(result.error());
  return DecodeRepo(*result);
}

CallResult<Repo> Client::GetRepo(const Context& ctx, std::string_view name) {
  auto result = Do(ctx, "GET", "/repos/" + EscapeSegment(name), nullptr);
  if (!result.has_value()) return tl::unexpected(result.error());
  return DecodeRepo(*result);
}

// The source goes into the path and the new name into the body. The nested repository is first
// bound as raw JSON and then given to DecodeRepo, so both kinds of answer share one decoder; when
// it is null, object_count is still returned beside an empty Repo.
CallResult<ForkResult> Client::ForkRepo(const Context& ctx, std::string_view source,
                                        const ForkRepoRequest& req) {
  jsonx::Json body = {{"name", req.name}};
  PutIfSet(body, "description", req.description);
  PutIfSet(body, "read_only", req.read_only);
  PutIfSet(body, "default_branch_only", req.default_branch_only);
  auto result = Do(ctx, "POST", "/repos/" + EscapeSegment(source) + "/fork", &body);
  if (!result.has_value()) return tl::unexpected(result.error());
  ForkResult out;
  if (result->is_null()) return out;
  if (!result->is_object()) return Failed("artifacts: decode result: fork is not an object");
  jsonx::Json repo;
  auto st = jsonx::BindObject(*result, jsonx::Optional("repo", &repo),
                              jsonx::Optional("object_count", &out.object_count));
  if (!st.has_value()) return Failed("artifacts: decode result: " + st.error().message());
  if (!repo.is_null()) {
    auto decoded = DecodeRepo(repo);
    if (!decoded.has_value()) return tl::unexpected(decoded.error());
    out.repo = std::move(*decoded);
  }
  return out;
}

// Here the path names the repository to be made, and the body says where its content comes from.
CallResult<Repo> Client::ImportRepo(const Context& ctx, std::string_view name,
                                    const ImportRepoRequest& req) {
  jsonx::Json body = {{"url", req.url}};
  PutIfSet(body, "branch", req.branch);
  PutIfSet(body, "depth", req.depth);
  PutIfSet(body, "read_only", req.read_only);
  auto result = Do(ctx, "POST", "/repos/" + EscapeSegment(name) + "/import", &body);
  if (!result.has_value()) return tl::unexpected(result.error());
  return DecodeRepo(*result);
}

// The repository travels in the body, unescaped, and not in the path. A null result counts as
// success and gives a token record with empty strings.
CallResult<RepoToken> Client::CreateToken(const Context& ctx, const CreateTokenRequest& req) {
  jsonx::Json body = {{"repo", req.repo}};
  PutIfSet(body, "scope", req.scope);
  PutIfSet(body, "ttl", req.ttl);
  auto result = Do(ctx, "POST", "/tokens", &body);
  if (!result.has_value()) return tl::unexpected(result.error());
  RepoToken t;
  if (result->is_null()) return t;
  if (!result->is_object()) return Failed("artifacts: decode result: token is not an object");
  auto st = jsonx::BindObject(*result, jsonx::Optional("id", &t.id),
                              jsonx::Optional("token", &t.token),
                              jsonx::Optional("scope", &t.scope),
                              jsonx::Optional("expires_at", &t.expires_at));
  if (!st.has_value()) return Failed("artifacts: decode result: " + st.error().message());
  return t;
}

}  // namespace tolvanix::artifacts
