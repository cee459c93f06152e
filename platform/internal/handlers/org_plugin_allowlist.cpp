/*
 * Passes the org id, and for PUT the raw body, to the plugins package; AnswerPlugin turns the
 * outcome into a status and body.
 */
#include "handlers/org_plugin_allowlist.h"

#include "handlers/plugins.h"
#include "plugins/allowlist.h"

namespace tolvanix::handlers {

void OrgPluginAllowlistHandler::GetAllowlist(httpx::Request& req, httpx::Response& res) const {
  AnswerPlugin(res, plugins::GetAllowlist(req.ctx, pool_, req.Param("id")));
}

void OrgPluginAllowlistHandler::PutAllowlist(httpx::Request& req, httpx::Response& res) const {
  AnswerPlugin(res, plugins::PutAllowlist(req.ctx, pool_, req.Param("id"), req.body));
}

}  // namespace tolvanix::handlers
