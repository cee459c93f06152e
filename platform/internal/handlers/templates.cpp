#include "handlers/templates.h"

#include "base/json.h"
#include "httpx/bind.h"
#include "templates/templates.h"

namespace tolvanix::handlers {

void TemplatesHandler::List(httpx::Request&, httpx::Response& res) const {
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
    if (IsFailedPrecondition(id.error())) {
      return res.Json(409, {{"error", id.error().message()}, {"id", templates::normalizeName(name)}});
    }
    return res.Error(httpx::HTTPStatus(id.error()), id.error().message());
  }
  res.Json(201, {{"status", "imported"}, {"id", *id}, {"name", name}});
}

}  // namespace tolvanix::handlers
