/*
 * Connects the plugin routes to the plugins service: handlers pick path, query and body values
 * from the request, call the service and write the outcome as JSON. Calls that can fail return an
 * answer with its own status and body, which AnswerPlugin passes on unchanged, while the listing
 * routes have no error branch and reply 200. Download writes its response itself, because its
 * success is an archive and not JSON.
 */
#include "handlers/plugins.h"

#include <string>


namespace tolvanix::handlers {

void AnswerPlugin(httpx::Response& res, const plugins::Answer<jsonx::Json>& a) {
  if (!a.has_value()) return res.Json(a.error().status, a.error().body);
  res.Json(200, *a);
}

void PluginsHandler::ListRegistry(httpx::Request& req, httpx::Response& res) const {
  res.Json(200, plugins::ToJson(plugins_->ListRegistry(req.Query("runtime"))));
}

void PluginsHandler::ListSources(httpx::Request&, httpx::Response& res) const {
  res.Json(200, {{"schemes", plugins_->sources().Schemes()}});
}

void PluginsHandler::ListInstalled(httpx::Request& req, httpx::Response& res) const {
  res.Json(200, plugins::ToJson(plugins_->ListInstalled(req.ctx, req.Param("id"))));
}

void PluginsHandler::ListAvailableForWorkspace(httpx::Request& req, httpx::Response& res) const {
  res.Json(200, plugins::ToJson(plugins_->ListAvailableForWorkspace(req.Param("id"))));
}

void PluginsHandler::CheckRuntimeCompatibility(httpx::Request& req, httpx::Response& res) const {
  AnswerPlugin(res, plugins_->CheckRuntimeCompatibility(req.ctx, req.Param("id"), req.Query("runtime")));
}

void PluginsHandler::Install(httpx::Request& req, httpx::Response& res) const {
  AnswerPlugin(res, plugins_->Install(req.ctx, req.Param("id"), req.body));
}

void PluginsHandler::Uninstall(httpx::Request& req, httpx::Response& res) const {
  AnswerPlugin(res, plugins_->Uninstall(req.ctx, req.Param("id"), req.Param("name")));
}

void PluginsHandler::Download(httpx::Request& req, httpx::Response& res) const {
  auto archive = plugins_->Download(req.ctx, req.Param("id"), req.Param("name"),
                                    req.Query("source"), req.headers.Get("Authorization"));
  // Errors leave here, before the archive headers are set, so a refusal is plain JSON without a
  // download name or a gzip length.
  if (!archive.has_value()) return res.Json(archive.error().status, archive.error().body);
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + archive->name + ".tar.gz\"");
  res.headers.Set("Content-Length", std::to_string(archive->bytes.size()));
  res.headers.Set("X-Plugin-Name", archive->name);
  res.headers.Set("X-Plugin-Source", archive->source_raw);
  res.Text(200, archive->bytes, "application/gzip");
}

}  // namespace tolvanix::handlers
