#include "plugins/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/log.h"
#include "envx/envx.h"

namespace tolvanix::plugins {

namespace fs = std::filesystem;

namespace {

// Plain scalars that YAML resolves to something other than a string: null,
// booleans, integers, floats and timestamps (a date, or a date and a time of
// day; a date followed by other words is a text).
bool PlainIsNotText(const std::string& s) {
  static const RE2 kNotText(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+"
      "|[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?");
  return s.empty() || RE2::FullMatch(s, kNotText);
}

// The node's text when it is a YAML string: quoted, block or tagged !!str,
// or a plain scalar that does not resolve to another type.
std::optional<std::string> Text(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return std::nullopt;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return n.Scalar();
  if (tag == "?" && !PlainIsNotText(n.Scalar())) return n.Scalar();
  return std::nullopt;
}

std::optional<std::vector<std::string>> TextItems(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsSequence()) return std::nullopt;
  std::vector<std::string> out;
  for (const YAML::Node& item : n) {
    if (auto t = Text(item)) out.push_back(std::move(*t));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string Underscored(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Seconds-and-smaller part of a duration: whole units, then the fraction
// without trailing zeros.
std::string WithFraction(int64_t value, int64_t unit, std::string_view suffix) {
  std::string out = std::to_string(value / unit);
  if (int64_t frac = value % unit; frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, static_cast<int>(std::log10(unit)));
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  return out + std::string(suffix);
}

}  // namespace

jsonx::Json ToJson(const PluginInfo& p) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l.has_value() ? jsonx::Json(*l) : jsonx::Json(nullptr);
  };
  jsonx::Json j = {{"name", p.name},         {"version", p.version},   {"description", p.description},
                   {"author", p.author},     {"tags", list(p.tags)},   {"skills", list(p.skills)},
                   {"runtimes", list(p.runtimes)}};
  if (p.supported_on_runtime.has_value()) j["supported_on_runtime"] = *p.supported_on_runtime;
  return j;
}

jsonx::Json ToJson(const std::vector<PluginInfo>& list) {
  jsonx::Json out = jsonx::Json::array();
  for (const PluginInfo& p : list) out.push_back(ToJson(p));
  return out;
}

PluginInfo parseManifestYAML(std::string_view fallback_name, std::string_view data) {
  PluginInfo info{std::string(fallback_name)};
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(data));  // nesting is bounded by yaml-cpp's depth guard
  } catch (const std::exception&) {
    return info;
  }
  if (!doc.IsMap()) return info;
  if (auto v = Text(doc["version"])) info.version = std::move(*v);
  if (auto v = Text(doc["description"])) info.description = std::move(*v);
  if (auto v = Text(doc["author"])) info.author = std::move(*v);
  info.tags = TextItems(doc["tags"]);
  info.skills = TextItems(doc["skills"]);
  info.runtimes = TextItems(doc["runtimes"]);
  return info;
}

PluginInfo readPluginManifest(const std::string& dir, std::string_view fallback_name) {
  std::ifstream in(fs::path(dir) / "plugin.yaml", std::ios::binary);
  if (!in) return PluginInfo{std::string(fallback_name)};
  std::string data(kMaxManifestBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > kMaxManifestBytes) {
    return PluginInfo{std::string(fallback_name)};
  }
  data.resize(static_cast<size_t>(in.gcount()));
  return parseManifestYAML(fallback_name, data);
}

bool supportsRuntime(const PluginInfo& p, std::string_view runtime) {
  if (!p.runtimes.has_value() || p.runtimes->empty()) return true;
  const std::string want = Underscored(runtime);
  return std::any_of(p.runtimes->begin(), p.runtimes->end(),
                     [&](const std::string& r) { return Underscored(r) == want; });
}

std::vector<PluginInfo> listRegistryFiltered(const std::string& plugins_dir,
                                             std::string_view runtime) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(plugins_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  std::vector<PluginInfo> out;
  for (const std::string& name : names) {
    PluginInfo info = readPluginManifest((fs::path(plugins_dir) / name).string(), name);
    if (runtime.empty() || supportsRuntime(info, runtime)) out.push_back(std::move(info));
  }
  return out;
}

InstallLimits CurrentInstallLimits() {
  return {envx::Int64("PLUGIN_INSTALL_BODY_MAX_BYTES", kDefaultInstallBodyMaxBytes),
          envx::Duration("PLUGIN_INSTALL_FETCH_TIMEOUT", kDefaultInstallFetchTimeout),
          envx::Int64("PLUGIN_INSTALL_MAX_DIR_BYTES", kDefaultInstallMaxDirBytes)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000'000) return sign + WithFraction(ns, 1000, "µs");
  if (ns < 1000'000'000) return sign + WithFraction(ns, 1000'000, "ms");
  constexpr int64_t kSecond = 1000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  std::string out = sign;
  if (ns >= kHour) out += std::to_string(ns / kHour) + "h";
  if (ns >= kMinute) out += std::to_string(ns % kHour / kMinute) + "m";
  return out + WithFraction(ns % kMinute, kSecond, "s");
}

void logInstallLimitsOnce(const std::function<void(std::string_view)>& write) {
  static std::once_flag once;
  std::call_once(once, [&] {
    InstallLimits l = CurrentInstallLimits();
    std::string line =
        fmt::format("Plugin install limits: body={} bytes  timeout={}  staged={} bytes",
                    l.body_max_bytes, FormatDuration(l.fetch_timeout), l.max_dir_bytes);
    if (write) {
      write(line);
    } else {
      logx::Line(line);
    }
  });
}

}  // namespace tolvanix::plugins
