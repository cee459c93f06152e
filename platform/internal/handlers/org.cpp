/*
 * Hands both org template routes to the importer and writes its answers as JSON, adding no rules.
 */
#include "handlers/org.h"

namespace tolvanix::handlers {

void OrgHandler::ListTemplates(httpx::Request&, httpx::Response& res) const {
  res.Json(200, importer_.ListTemplates());
}

void OrgHandler::Import(httpx::Request& req, httpx::Response& res) const {
  orgtemplates::ImportAnswer answer = importer_.Import(req.body);
  res.Json(answer.status, answer.body);
}

}  // namespace tolvanix::handlers
