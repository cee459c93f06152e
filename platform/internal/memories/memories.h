// Agents' free-text memories in agent_memories. Each memory belongs to the
// workspace that wrote it and carries a scope: LOCAL (private), TEAM (seen by
// the writer's team) or GLOBAL (seen by everyone, written only by roots). A
// namespace label groups memories inside a scope. Credentials are redacted
// before a memory is stored, and a GLOBAL write leaves an activity row in the
// same transaction, so an organisation-wide memory always names its writer.
//
// Errors carry the client's text and the code of its HTTP status
// (kInvalidArgument 400, kPermissionDenied 403, kNotFound 404, kInternal
// 500); the detail of a database failure goes to the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "registry/access.h"

namespace tolvanix::memories {

inline constexpr char kScopeLocal[] = "LOCAL";
inline constexpr char kScopeTeam[] = "TEAM";
inline constexpr char kScopeGlobal[] = "GLOBAL";

// Turns a text into its embedding. The server as built installs none, so no
// embedding is stored and no search goes by vector.
using EmbeddingFunc = std::function<Result<std::vector<float>>(const Context&, std::string_view)>;

// The content with every credential-looking run replaced by
// "[REDACTED:<label>]", the seven patterns applied in order, each to the
// output of the one before; and whether anything changed. Logs one line per
// pattern that matched.
std::pair<std::string, bool> RedactSecrets(std::string_view workspace_id, std::string_view content);

// The vector extension's text form: "[1,2.5,1e+30]"; "" for no elements.
std::string FormatVector(const std::vector<float>& v);

// The lower-case hexadecimal SHA-256 of the text.
std::string Sha256Hex(std::string_view text);

struct CommitRequest {
  std::string content;
  std::string scope;
  std::string namespace_ = "";
};

// Binds the body (InvalidArgument with the binder's text) and checks scope
// and namespace; the namespace is "general" when absent or empty.
Result<CommitRequest> ParseCommit(std::string_view body);

struct Committed {
  std::string id;
  std::string scope;
  std::string namespace_;
};

// Stores the redacted memory. GLOBAL only from a root workspace
// (PermissionDenied "only root workspaces can write GLOBAL memories"); its
// activity row is written in the same transaction. Internal "failed to store
// memory". With embed set, the embedding follows as a separate update whose
// failures are only logged.
Result<Committed> Commit(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         const CommitRequest& req, const EmbeddingFunc& embed = nullptr);

struct SearchParams {
  std::string scope;
  std::string q;
  std::string namespace_;
  int limit = 50;
};

// The leading decimal integer of the text (a sign, then digits); 50 when
// there is none or it lies outside 1..50.
int ParseSearchLimit(std::string_view text);

// The memories in the searcher's reach as JSON objects; TEAM rows of other
// workspaces only where the access rule allows, GLOBAL contents wrapped with
// their id and writer. Internal "search failed".
Result<jsonx::Json> Search(const Context& ctx, registry::AccessRule& access,
                           std::string_view workspace_id, const SearchParams& p,
                           const EmbeddingFunc& embed = nullptr);

// Deletes one of the workspace's own memories. NotFound "memory not found or
// not owned by this workspace" (also for an id that is not a UUID); Internal
// "delete failed".
Status Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
              std::string_view memory_id);

}  // namespace tolvanix::memories
