#include "handlers/bundle.h"

#include "bundles/exporter.h"

namespace tolvanix::handlers {
namespace {

// The documents keep their members in their fixed order.
void SendOrdered(httpx::Response& res, int status, const nlohmann::ordered_json& body) {
  res.Text(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
           httpx::kApplicationJson);
}

}  // namespace

void BundleHandler::Export(httpx::Request& req, httpx::Response& res) const {
  auto b = bundles::Export(req.ctx, pool_, req.Param("id"), configs_dir_, docker_.get());
  if (!b.has_value()) return res.Error(404, b.error().message());
  SendOrdered(res, 200, bundles::ToJson(*b));
}

void BundleHandler::Import(httpx::Request& req, httpx::Response& res) const {
  auto b = bundles::Decode(req.body);
  if (!b.has_value()) return res.Error(400, b.error().message());
  if (auto st = bundles::CheckSkills(*b); !st.has_value()) {
    return res.Error(400, st.error().message());
  }
  bundles::ImportResult result = importer_->Import(req.ctx, *b, std::nullopt);
  SendOrdered(res, 201, bundles::ToJson(result));
}

}  // namespace tolvanix::handlers
