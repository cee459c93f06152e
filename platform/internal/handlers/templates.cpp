/*
 * Answers the template catalogue and workspace file routes: a method takes its input from the
 * path, query or body, calls into templates or wsfiles and turns the result into JSON. Those calls
 * mostly return a value or an error, and a method returns at its first error so that a single
 * answer is written. A body that does not bind answers 400 directly; other errors go through Fail,
 * apart from the import conflict, which adds an id.
 */
#include "handlers/templates.h"

#include "base/json.h"
#include "httpx/bind.h"
#include "templates/templates.h"

namespace tolvanix::handlers {
namespace {

void Fail(httpx::Response& res, const Error& e) { res.Error(httpx::HTTPStatus(e), e.message()); }

std::string Root(const httpx::Request& req) {
  // The default applies only when the parameter is absent; "?root=" passes an empty root on.
  return req.HasQuery("root") ? req.Query("root") : std::string(wsfiles::kDefaultRoot);
}

// The catch-all path without its one leading "/".
std::string FilePath(const httpx::Request& req) {
  std::string p = req.Param("path");
  // Removes one slash at most: "/a/b" becomes "a/b", while "//a" becomes "/a". The empty check
  // comes first because front() on an empty string is undefined.
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

}  // namespace

TemplatesHandler::TemplatesHandler(std::string configs_dir, std::shared_ptr<docker::Client> docker,
                                   db::Pool& pool)
    : configs_dir_(configs_dir), files_(std::move(configs_dir), std::move(docker), pool) {}

void TemplatesHandler::List(httpx::Request&, httpx::Response& res) const {
  // CatalogueJson already returns serialized text, so it is sent as it is with the JSON content
  // type; Json() would encode it again.
  res.Text(200, templates::CatalogueJson(templates::ListTemplates(configs_dir_)),
           httpx::kApplicationJson);
}

void TemplatesHandler::Import(httpx::Request& req, httpx::Response& res) const {
  std::string name;
  templates::FileMap files;
  auto st = httpx::Bind(req, httpx::Required("name", &name), httpx::Required("files", &files));
  if (!st.has_value()) return res.Error(400, st.error().message());
  auto id = templates::ImportTemplate(configs_dir_, name, files);
  if (!id.has_value()) {
    // The conflict answer adds the id that the name normalizes to, so the client learns which
    // template is in the way.
    if (IsFailedPrecondition(id.error())) {
      return res.Json(409, {{"error", id.error().message()}, {"id", templates::normalizeName(name)}});
    }
    return Fail(res, id.error());
  }
  // The id is the one ImportTemplate returned, the name is echoed as the client sent it.
  res.Json(201, {{"status", "imported"}, {"id", *id}, {"name", name}});
}

void TemplatesHandler::ListFiles(httpx::Request& req, httpx::Response& res) const {
  // Path and depth are handed on as raw query text; this method does not interpret them.
  auto entries = files_.ListFiles(req.ctx, req.Param("id"), Root(req), req.Query("path"),
                                  req.Query("depth"));
  if (!entries.has_value()) return Fail(res, entries.error());
  jsonx::Json out = jsonx::Json::array();
  for (const auto& e : *entries) out.push_back({{"path", e.path}, {"size", e.size}, {"dir", e.dir}});
  res.Json(200, out);
}

void TemplatesHandler::ReadFile(httpx::Request& req, httpx::Response& res) const {
  const std::string path = FilePath(req);
  auto content = files_.ReadFile(req.ctx, req.Param("id"), Root(req), path);
  if (!content.has_value()) return Fail(res, content.error());
  res.Json(200, {{"path", path}, {"content", *content}, {"size", content->size()}});
}

void TemplatesHandler::SharedContext(httpx::Request& req, httpx::Response& res) const {
  auto files = files_.SharedContext(req.ctx, req.Param("id"));
  if (!files.has_value()) return Fail(res, files.error());
  jsonx::Json out = jsonx::Json::array();
  for (const auto& f : *files) out.push_back({{"path", f.path}, {"content", f.content}});
  res.Json(200, out);
}

void TemplatesHandler::ReplaceFiles(httpx::Request& req, httpx::Response& res) const {
  templates::FileMap files;
  auto st = httpx::Bind(req, httpx::Required("files", &files));
  if (!st.has_value()) return res.Error(400, st.error().message());
  const std::string id = req.Param("id");
  auto source = files_.ReplaceFiles(req.ctx, id, files);
  if (!source.has_value()) return Fail(res, source.error());
  // "files" counts the entries bound from the request body.
  res.Json(200, {{"status", "replaced"},
                 {"workspace", id},
                 {"files", files.size()},
                 {"source", wsfiles::SourceName(*source)}});
}

void TemplatesHandler::WriteFile(httpx::Request& req, httpx::Response& res) const {
  const std::string path = FilePath(req);
  // Checked before the body is bound, so an unacceptable path is reported even when the body is
  // malformed too.
  if (auto st = templates::validateWritePath(path); !st.has_value()) return Fail(res, st.error());
  std::string content;
  // Optional: a body without "content" leaves the string empty, and the write still goes ahead.
  auto st = httpx::Bind(req, httpx::Optional("content", &content));
  if (!st.has_value()) return res.Error(400, st.error().message());
  if (auto w = files_.WriteFile(req.ctx, req.Param("id"), path, content); !w.has_value()) {
    return Fail(res, w.error());
  }
  res.Json(200, {{"status", "saved"}, {"path", path}});
}

void TemplatesHandler::DeleteFile(httpx::Request& req, httpx::Response& res) const {
  const std::string path = FilePath(req);
  if (auto st = files_.DeleteFile(req.ctx, req.Param("id"), path); !st.has_value()) {
    return Fail(res, st.error());
  }
  res.Json(200, {{"status", "deleted"}, {"path", path}});
}

}  // namespace tolvanix::handlers
