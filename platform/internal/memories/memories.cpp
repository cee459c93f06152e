/*
 * Stores, searches and deletes agents' memories in PostgreSQL. A write goes from ParseCommit to
 * Commit, which redacts the content first, so the row, the logged hash and the embedding all
 * derive from the redacted text. A search looks up the workspace's parent, tries to embed the
 * query, builds one statement with numbered parameters, then filters and wraps the rows in code.
 * Embeddings are optional throughout: without one a memory is still stored and a search falls back
 * to text matching. The compiled redaction patterns are the only state shared between calls.
 */
#include "memories/memories.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "registry/access.h"
#include "registry/lookup.h"

namespace tolvanix::memories {
namespace {

// Compared with size(), so it counts bytes: a character of two bytes in UTF-8 uses up two of the
// 50.
constexpr size_t kMaxNamespaceBytes = 50;
// Serves as both the ceiling and the fallback: ParseSearchLimit returns it for anything missing or
// out of range.
constexpr int kMaxSearchLimit = 50;

struct SecretPattern {
  // An RE2 can be neither copied nor moved, so the pointer is what lets the entry live in a
  // growing vector.
  std::unique_ptr<RE2> re;
  std::string label;
  std::string marker;
};

// Compiled once; read-only afterwards, so every request may share it.
const std::vector<SecretPattern>& SecretPatterns() {
  static const std::vector<SecretPattern> patterns = [] {
    // The order matters: the named assignments come before the bare base64 run, so "X_TOKEN="
    // followed by 33 letters becomes one TOKEN marker instead of keeping its name beside a
    // BASE64_BLOB one. The last pattern needs 33 characters in a row, so a run of 32 stays. A
    // marker's brackets, colon and underscores break up such runs, which keeps later patterns off
    // it.
    const std::array<std::pair<const char*, const char*>, 7> table = {{
        {R"((?i)\b[A-Z][A-Z0-9_]*_API_KEY\s*=\s*\S+)", "API_KEY"},
        {R"((?i)\b[A-Z][A-Z0-9_]*_TOKEN\s*=\s*\S+)", "TOKEN"},
        {R"((?i)\b[A-Z][A-Z0-9_]*_SECRET\s*=\s*\S+)", "SECRET"},
        {R"(Bearer\s+\S+)", "BEARER_TOKEN"},
        {R"(sk-[A-Za-z0-9_-]{16,})", "SK_TOKEN"},
        {R"(ghp_[A-Za-z0-9]+)", "GHP_TOKEN"},
        {R"([A-Za-z0-9+/]{33,}={0,2})", "BASE64_BLOB"},
    }};
    std::vector<SecretPattern> out;
    for (const auto& [re, label] : table) {
      out.push_back({std::make_unique<RE2>(re), label, fmt::format("[REDACTED:{}]", label)});
    }
    return out;
  }();
  return patterns;
}

constexpr char kParentSQL[] = "SELECT parent_id::text FROM workspaces WHERE id = $1";

constexpr char kInsertSQL[] =
    "INSERT INTO agent_memories (workspace_id, content, scope, namespace) "
    "VALUES ($1, $2, $3, $4) RETURNING id::text";

constexpr char kGlobalActivitySQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, summary, request_body, "
    "status) VALUES ($1::uuid, 'memory_write_global', $1::text, $2, $3::jsonb, 'ok')";

constexpr char kSetEmbeddingSQL[] =
    "UPDATE agent_memories SET embedding = $2::vector WHERE id = $1";

// Ownership is tested in the same statement as the id, so another workspace's memory simply
// matches no row and there is no gap between check and delete.
constexpr char kDeleteSQL[] = "DELETE FROM agent_memories WHERE id = $1 AND workspace_id = $2";

// created_at leaves the database as whole microseconds since the epoch.
constexpr char kSearchColumnsSQL[] =
    "SELECT m.id::text, m.workspace_id::text, m.content, m.scope, m.namespace, "
    "(extract(epoch FROM m.created_at) * 1000000)::bigint";

bool ValidScope(std::string_view s) {
  return s == kScopeLocal || s == kScopeTeam || s == kScopeGlobal;
}

// The parent of a workspace: nullopt for a root; an error when the row is
// missing or cannot be read.
Result<std::optional<std::string>> ParentOf(const Context& ctx, db::Pool& pool,
                                            std::string_view workspace_id) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kParentSQL, workspace_id));
  if (rows.empty()) return NotFound("workspace not found");
  if (rows[0][0].is_null()) return std::optional<std::string>();
  return std::optional<std::string>(rows[0][0].as<std::string>());
}

// The statement and its parameters, numbered in the order conditions join.
struct Query {
  std::string sql;
  std::vector<std::string> args;
  // Stores the value and returns its placeholder, "$1" for the first call. Keep the returned text
  // to use one value twice; a second call would add a second parameter.
  std::string Next(std::string value) {
    args.push_back(std::move(value));
    return "$" + std::to_string(args.size());
  }
};

// Each value goes through Next and never into the SQL text itself. A TEAM search by vector with a
// namespace numbers them vector $1, anchor $2, namespace $3, limit $4; a LOCAL text search without
// one gives workspace $1, text $2, limit $3.
Query BuildSearch(std::string_view workspace_id, const std::optional<std::string>& parent,
                  const SearchParams& p, const std::string& vector_text) {
  Query q;
  const bool vector_mode = !vector_text.empty();
  q.sql = kSearchColumnsSQL;
  std::string vec;
  if (vector_mode) {
    vec = q.Next(vector_text);
    // The operator yields a distance, so 1 minus it grows with likeness. This becomes the seventh
    // column, which Search reads as row[6] in vector mode only.
    q.sql += ", 1 - (m.embedding <=> " + vec + "::vector)";
  }
  q.sql += " FROM agent_memories m";
  if (p.scope == kScopeTeam) {
    // The anchor is the parent, or the workspace itself when it has none. A child thus reaches its
    // parent and siblings, a root itself and its direct children.
    std::string anchor = q.Next(parent.value_or(std::string(workspace_id)));
    q.sql += " JOIN workspaces w ON w.id = m.workspace_id WHERE m.scope = 'TEAM' AND "
             "w.status <> 'removed' AND (w.parent_id = " + anchor + " OR w.id = " + anchor + ")";
  } else if (p.scope == kScopeLocal) {
    q.sql += " WHERE m.workspace_id = " + q.Next(std::string(workspace_id)) + " AND m.scope = 'LOCAL'";
  } else if (p.scope == kScopeGlobal) {
    q.sql += " WHERE m.scope = 'GLOBAL'";
  } else {
    // An empty or unrecognised scope is no error: it selects the workspace's own memories of every
    // scope.
    q.sql += " WHERE m.workspace_id = " + q.Next(std::string(workspace_id));
  }
  if (!p.namespace_.empty()) q.sql += " AND m.namespace = " + q.Next(p.namespace_);
  // Every branch below adds its conditions with AND, which works because each scope branch above
  // has already opened the WHERE clause. In vector mode the query text itself is not matched; rows
  // without an embedding drop out because they have no distance to sort by.
  if (vector_mode) {
    // Sorts by distance upwards, so the closest memory comes first.
    q.sql += " AND m.embedding IS NOT NULL ORDER BY m.embedding <=> " + vec + "::vector";
  } else if (p.q.size() >= 2) {
    std::string text = q.Next(p.q);
    q.sql += " AND m.content_tsv @@ plainto_tsquery('english', " + text +
             ") ORDER BY ts_rank(m.content_tsv, plainto_tsquery('english', " + text +
             ")) DESC, m.created_at DESC";
  } else if (p.q.size() == 1) {
    // The byte is not escaped: "%" and "_" keep their pattern meaning.
    q.sql += " AND m.content ILIKE " + q.Next("%" + p.q + "%") + " ORDER BY m.created_at DESC";
  } else {
    q.sql += " ORDER BY m.created_at DESC";
  }
  q.sql += " LIMIT " + q.Next(std::to_string(p.limit));
  return q;
}

}  // namespace

std::pair<std::string, bool> RedactSecrets(std::string_view workspace_id,
                                           std::string_view content) {
  std::string out(content);
  bool changed = false;
  for (const SecretPattern& p : SecretPatterns()) {
    // Rewrites the string in place and returns the number of replacements, so zero means this
    // pattern changed nothing.
    if (RE2::GlobalReplace(&out, *p.re, p.marker) > 0) {
      changed = true;
      // Logs the label and the workspace but not the matched text, which would otherwise put the
      // credential in the log.
      logx::Printf("commit_memory: redacted {} pattern for workspace {} (SAFE-T1201)", p.label,
                   workspace_id);
    }
  }
  return {std::move(out), changed};
}

std::string FormatVector(const std::vector<float>& v) {
  if (v.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    // The plain format gives the shortest text that reads back as the same float, so 0.1f is
    // written "0.1".
    out += fmt::format("{}", v[i]);
  }
  return out + "]";
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32, so the loop below produces 64 hexadecimal digits.
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<CommitRequest> ParseCommit(std::string_view body) {
  CommitRequest r;
  RETURN_IF_ERROR(jsonx::Bind(body, jsonx::Required("content", &r.content),
                              jsonx::Required("scope", &r.scope),
                              jsonx::Optional("namespace", &r.namespace_)));
  // The comparison is exact, so "team" in lower case is refused.
  if (!ValidScope(r.scope)) return InvalidArgument("scope must be LOCAL, TEAM, or GLOBAL");
  if (r.namespace_.empty()) r.namespace_ = "general";
  if (r.namespace_.size() > kMaxNamespaceBytes) {
    return InvalidArgument("namespace must be <= 50 characters");
  }
  return r;
}

Result<Committed> Commit(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         const CommitRequest& req, const EmbeddingFunc& embed) {
  const bool global = req.scope == kScopeGlobal;
  if (global) {
    auto parent = ParentOf(ctx, pool, workspace_id);
    // The outer has_value tells whether the look-up worked, the inner one whether a parent exists.
    // A failed look-up is refused like a child workspace, so a database error cannot open GLOBAL
    // writes.
    if (!parent.has_value() || parent->has_value()) {
      return PermissionDenied("only root workspaces can write GLOBAL memories");
    }
  }
  auto [content, redacted] = RedactSecrets(workspace_id, req.content);
  (void)redacted;

  // A GLOBAL memory and its activity row are stored together or not at all,
  // so no organisation-wide memory lacks the row naming its writer.
  auto id = pool.Tx(ctx, [&](pqxx::work& w) -> Result<std::string> {
    pqxx::result rows = w.exec_params(kInsertSQL, std::string(workspace_id), content, req.scope,
                                      req.namespace_);
    std::string id = rows[0][0].as<std::string>();
    if (global) {
      // The activity row holds the hash of the stored, redacted content rather than the content,
      // enough to match it to the memory without copying it.
      jsonx::Json body = {{"content_sha256", Sha256Hex(content)},
                          {"memory_id", id},
                          {"namespace", req.namespace_}};
      w.exec_params(kGlobalActivitySQL, std::string(workspace_id),
                    "GLOBAL memory written: id=" + id + " namespace=" + req.namespace_,
                    jsonx::Dump(body));
    }
    return id;
  });
  if (!id.has_value()) {
    logx::Printf("Commit memory error: {}", id.error().message());
    return Internal("failed to store memory");
  }

  // Runs after the storing transaction, so a slow or failing embedder cannot undo the memory, and
  // the caller gets a success either way.
  if (embed) {
    auto vec = embed(ctx, content);
    if (!vec.has_value()) {
      logx::Printf("Commit: embedding failed workspace={} memory={}: {} (stored without embedding)",
                   workspace_id, *id, vec.error().message());
    } else if (std::string text = FormatVector(*vec); !text.empty()) {
      // Reached only with a non-empty vector, since FormatVector turns one without elements into
      // "", which is no valid vector text.
      auto st = pool.Exec(ctx, kSetEmbeddingSQL, *id, text);
      if (!st.has_value()) {
        logx::Printf("Commit: embedding UPDATE failed workspace={} memory={}: {}", workspace_id,
                     *id, st.error().message());
      }
    }
  }
  return Committed{*id, req.scope, req.namespace_};
}

int ParseSearchLimit(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  // The sign is consumed here and judged after the digits: "-3" is read as 3 and then falls back
  // to 50, while "+7" gives 7.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return kMaxSearchLimit;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    // Stopping at the first value above 50 also keeps n from overflowing: it never passes 50 * 10
    // + 9 = 509, however many digits follow.
    if (n > kMaxSearchLimit) return kMaxSearchLimit;
  }
  if (negative || n < 1) return kMaxSearchLimit;
  return static_cast<int>(n);
}

Result<jsonx::Json> Search(const Context& ctx, registry::AccessRule& access,
                           std::string_view workspace_id, const SearchParams& p,
                           const EmbeddingFunc& embed) {
  db::Pool& pool = access.pool();
  auto parent_or = ParentOf(ctx, pool, workspace_id);
  // A failed look-up counts as having no parent, so the search continues; a TEAM search is then
  // anchored on the workspace itself.
  std::optional<std::string> parent = parent_or.has_value() ? *parent_or : std::nullopt;

  std::string vector_text;
  // On failure vector_text stays empty, and that emptiness is what selects text matching in
  // BuildSearch and leaves out the score below.
  if (!p.q.empty() && embed) {
    auto vec = embed(ctx, p.q);
    if (!vec.has_value()) {
      logx::Printf("Search: embedding failed workspace={}: {} — falling back to FTS", workspace_id,
                   vec.error().message());
    } else {
      vector_text = FormatVector(*vec);
    }
  }
  Query q = BuildSearch(workspace_id, parent, p, vector_text);
  // The values are bound in vector order, which must stay the order in which Next handed out the
  // placeholders.
  auto rows = pool.Exec(ctx, q.sql, pqxx::prepare::make_dynamic_params(q.args));
  if (!rows.has_value()) {
    logx::Printf("Search memories error: {}", rows.error().message());
    return Internal("search failed");
  }
  jsonx::Json out = jsonx::Json::array();
  for (const pqxx::row& row : *rows) {
    try {
      std::string id = row[0].as<std::string>();
      std::string writer = row[1].as<std::string>();
      std::string content = row[2].as<std::string>();
      std::string scope = row[3].as<std::string>();
      // The SQL limit has already been applied, so a row skipped here is not replaced and the
      // result may hold fewer than p.limit items. The workspace's own rows need no call to the
      // access rule.
      if (scope == kScopeTeam && writer != workspace_id &&
          !access.CanCommunicate(ctx, workspace_id, writer)) {
        continue;
      }
      // Tests the row's scope, not the requested one, so the workspace's own GLOBAL memories are
      // wrapped in an unscoped search too.
      if (scope == kScopeGlobal) {
        content = fmt::format("[MEMORY id={} scope=GLOBAL from={}]: {}", id, writer, content);
      }
      timefmt::SysTime created{std::chrono::microseconds(row[5].as<int64_t>())};
      jsonx::Json m = {{"id", id},
                       {"workspace_id", writer},
                       {"content", content},
                       {"scope", scope},
                       {"namespace", row[4].as<std::string>()},
                       {"created_at", timefmt::RFC3339Nano(created)}};
      if (!vector_text.empty()) m["similarity_score"] = row[6].as<double>();
      out.push_back(std::move(m));
    } catch (const std::exception&) {
      continue;  // an unreadable row is left out
    }
  }
  return out;
}

Status Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
              std::string_view memory_id) {
  // An id that is not a UUID names no row; the database would call it an
  // error instead.
  std::optional<std::string> id = CanonicalUUID(memory_id);
  if (!id.has_value()) return NotFound("memory not found or not owned by this workspace");
  auto rows = pool.Exec(ctx, kDeleteSQL, *id, workspace_id);
  if (!rows.has_value()) return Internal("delete failed");
  // A missing id and one owned by another workspace both affect no rows and get the same answer,
  // so the caller cannot tell that the other memory exists.
  if (rows->affected_rows() == 0) {
    return NotFound("memory not found or not owned by this workspace");
  }
  return {};
}

}  // namespace tolvanix::memories
