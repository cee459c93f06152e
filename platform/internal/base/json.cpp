#include "base/json.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace tolvanix::jsonx {
namespace {

// One of the library's SAX consumers (the document builder, the validator),
// refusing to open a container beyond its bound: returning false ends the
// parse there, so no deeper value is ever built.
template <typename Sax>
class DepthBounded : public Sax {
 public:
  template <typename... Args>
  explicit DepthBounded(int max_depth, Args&&... args)
      : Sax(std::forward<Args>(args)...), max_depth_(max_depth) {}

  bool start_object(std::size_t n) { return Enter() && Sax::start_object(n); }
  bool end_object() {
    --depth_;
    return Sax::end_object();
  }
  bool start_array(std::size_t n) { return Enter() && Sax::start_array(n); }
  bool end_array() {
    --depth_;
    return Sax::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  const int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<Json> Parse(std::string_view text) { return Parse(text, kMaxDepth); }

Result<Json> Parse(std::string_view text, int max_depth) {
  Json out;
  DepthBounded<nlohmann::detail::json_sax_dom_parser<Json>> sax(max_depth, out,
                                                                /*allow_exceptions=*/true);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &sax)) {
      // Syntax errors throw; a false return is the depth bound.
      return InvalidArgument(
          sax.too_deep() ? fmt::format("invalid JSON: nested deeper than {} levels", max_depth)
                         : std::string("invalid JSON"));
    }
  } catch (const Json::exception& e) {
    return InvalidArgument(std::string("invalid JSON: ") + e.what());
  }
  return out;
}

bool IsValid(std::string_view text) {
  DepthBounded<nlohmann::detail::json_sax_acceptor<Json>> sax(kMaxDepth);
  return Json::sax_parse(text.begin(), text.end(), &sax);
}

Json ParseOrThrow(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed.has_value()) throw std::runtime_error(parsed.error().message());
  return std::move(*parsed);
}

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string GetString(const Json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace tolvanix::jsonx
