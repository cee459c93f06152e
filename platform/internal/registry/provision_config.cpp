// What a workspace's configuration volume receives when it has no template:
// the runtime check and the generated config.yaml.
#include <fmt/format.h>
#include <wctype.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "registry/provision.h"

namespace tolvanix::registry {
namespace {

struct Range {
  char32_t lo, hi;
};

// Characters the C library's tables count as graphic that "%q" still
// escapes: spaces other than the blank, format characters (invisible, some
// reorder text) and private-use characters.
constexpr Range kEscapedGraphic[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Letters, marks, numbers, punctuation and symbols (above U+007F).
bool IsPrintable(char32_t c) {
  if (c < 0xA0) return false;  // C1 controls
  for (const Range& r : kEscapedGraphic) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return iswgraph_l(static_cast<wint_t>(c), utf8::Locale()) != 0;
}

// The "%q" form with full Unicode handling: logx::Quote keeps every
// well-formed character but the line ends, where this also escapes the
// invisible and private characters.
std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    std::string_view bytes = s.substr(i, r.len);
    i += r.len;
    char32_t c = r.cp;
    if (auto esc = ShortEscape(c); !esc.empty()) {
      out += esc;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x80 || IsPrintable(c)) {
      out += bytes;
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

// The block a runtime's generated configuration ends with.
std::string_view RuntimeBlock(std::string_view runtime) {
  if (runtime == "langgraph" || runtime == "deepagents") return "";
  if (runtime == "codex") {
    return "runtime_config:\n  required_env:\n    - OPENAI_API_KEY\n  timeout: 0\n";
  }
  if (runtime == "claude-code") {
    return "runtime_config:\n  required_env:\n    - CLAUDE_CODE_OAUTH_TOKEN\n  timeout: 0\n";
  }
  return "runtime_config:\n  timeout: 0\n";
}

}  // namespace

std::string sanitizeRuntime(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return std::string(kDefaultRuntime);
  if (std::find(kKnownRuntimes.begin(), kKnownRuntimes.end(), t) != kKnownRuntimes.end()) {
    return std::string(t);
  }
  logx::Printf("provisioner: rejected unknown runtime {}, falling back to langgraph",
               logx::Quote(raw));
  return std::string(kDefaultRuntime);
}

std::string yamlQuote(std::string_view s) {
  std::string flat;
  flat.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      flat += ' ';
    } else if (c != '\r') {
      flat += c;
    }
  }
  return QuoteGo(flat);
}

ConfigFiles ensureDefaultConfig(std::string_view workspace_id,
                                const CreateWorkspacePayload& payload) {
  std::string runtime = sanitizeRuntime(payload.runtime);
  std::string model = payload.model;
  if (model.empty()) model = runtime == "claude-code" ? "sonnet" : "anthropic:claude-opus-4-7";
  std::string text = fmt::format(
      "name: {}\ndescription: {}\nversion: 1.0.0\ntier: {}\nruntime: {}\nmodel: {}\n",
      yamlQuote(payload.name), yamlQuote(payload.role), payload.tier, runtime, yamlQuote(model));
  text += RuntimeBlock(runtime);
  ConfigFiles files = {{"config.yaml", std::move(text)}};
  logx::Printf("Provisioner: generated {} config files for workspace {} (runtime: {})",
               files.size(), workspace_id, runtime);
  return files;
}

}  // namespace tolvanix::registry
