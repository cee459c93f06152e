/*
 * Turns YAML text, or a JSON value first rebuilt as a YAML tree, into an OrgTemplate.
 * DecodeTemplate bounds the tree with CheckBounds before anything else, because the decoders
 * recurse as deep as the document does. Each mapping goes through Fields, whose callback picks the
 * target by key and skips keys it does not know. A dotted path travels down with the nodes so that
 * an error can name its place, as in workspaces[0].tier. Plain scalars get their meaning from
 * ResolvePlain, quoted ones stay texts. The first error ends the decoding, and no half-filled
 * template is returned.
 */
#include "orgtemplates/document.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"

namespace tolvanix::orgtemplates {
namespace {

// The long form of YAML's !!str tag, by which a document marks a scalar as text explicitly.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool OneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (s == o) return true;
  }
  return false;
}

// Reads an optional sign, then decimal, 0x or 0o digits: "-0x10" gives -16, "0o17" gives 15, and
// "010" is decimal 10. Returns false and leaves *out alone when anything else is in the text.
bool ParseInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Requires a character after the prefix. A bare "0x" stays in base 10, where parsing stops at
  // the x and the text is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  // from_chars stops quietly at the first character that does not fit, so "12ab" would pass as 12
  // without the check on end.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // The negative range reaches one further than the positive one: 9223372036854775808 is allowed
  // only with a minus. Negating in unsigned arithmetic below avoids the signed overflow that this
  // value would cause.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (u > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// Accepts the infinity and NaN spellings and decimal numbers that have a dot or an exponent. The
// form is checked by hand first, so that from_chars sees only texts of that form.
bool ParseFloat(std::string_view s, double* out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (OneOf(body, {".inf", ".Inf", ".INF"})) {
    *out = s[0] == '-' ? -INFINITY : INFINITY;
    return true;
  }
  // Compared with the whole text, not the part after the sign, so a signed NaN is not a number
  // here.
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    *out = NAN;
    return true;
  }
  // Digits, at most one dot, an optional exponent; at least one digit.
  bool digit = false, dot = false;
  size_t i = 0;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digit) return false;
  bool exp = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exp = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // An exponent needs digits of its own: "1e5" passes, "1e" and "1e+" do not.
    if (i == start) return false;
  }
  // Without a dot or an exponent the text is left to ParseInt. An integer too large for int64_t
  // thus stays a text instead of turning into a rounded float.
  if (i != body.size() || (!dot && !exp)) return false;
  // from_chars takes a leading minus but no plus, so the plus is cut off. A value out of range,
  // such as 1e999, fails below and stays a text.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// One element of a key path with the line it was read from (0 without one).
std::string Where(const std::string& path, const YAML::Node& n) {
  int line = n.Mark().line;
  if (line < 0) return path;
  return fmt::format("line {}: {}", line + 1, path);
}

tl::unexpected<Error> ShapeError(const std::string& path, const YAML::Node& n,
                                 std::string_view want) {
  // Callers deal with missing and null nodes first, so what is neither a scalar nor a mapping can
  // only be a sequence.
  std::string got = n.IsScalar() ? logx::Quote(n.Scalar()) : n.IsMap() ? "a mapping"
                                                                               : "a sequence";
  return InvalidArgument(fmt::format("{}: expected {}, got {}", Where(path, n), want, got));
}

// The yaml-cpp parser gives quoted and block scalars the tag "!", plain ones "?".
bool Quoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == kStrTag; }

// A plain scalar's meaning; quoted or text-tagged scalars are always texts.
PlainScalar Resolve(const YAML::Node& n) {
  if (Quoted(n)) return {};
  return ResolvePlain(n.Scalar());
}

// Keeps a scalar as it was written, so an unquoted 1.10 stays "1.10" and true stays "true". Null
// empties *out, unlike in Int, Number and Bool, which leave the value they find. A quoted "null"
// is kept as a text.
Status Text(const YAML::Node& n, const std::string& path, std::string* out) {
  if (!n || n.IsNull()) {
    out->clear();
    return Ok();
  }
  if (!n.IsScalar()) return ShapeError(path, n, "a text");
  *out = Resolve(n).kind == PlainScalar::kNull ? "" : n.Scalar();
  return Ok();
}

// A missing or null value leaves *out at its default. Quoted digits and floats such as 3.0 are
// refused, and so is 2147483648, which fits int64_t but not a 32-bit int.
Status Int(const YAML::Node& n, const std::string& path, int* out) {
  if (!n || n.IsNull()) return Ok();
  if (n.IsScalar()) {
    PlainScalar v = Resolve(n);
    if (v.kind == PlainScalar::kNull) return Ok();
    if (v.kind == PlainScalar::kInt && v.i >= std::numeric_limits<int>::min() &&
        v.i <= std::numeric_limits<int>::max()) {
      *out = static_cast<int>(v.i);
      return Ok();
    }
  }
  return ShapeError(path, n, "an integer");
}

Status Number(const YAML::Node& n, const std::string& path, double* out) {
  if (!n || n.IsNull()) return Ok();
  if (n.IsScalar()) {
    PlainScalar v = Resolve(n);
    if (v.kind == PlainScalar::kNull) return Ok();
    // Integers count as numbers too, so a canvas position may be written as 100 or 100.5.
    if (v.kind == PlainScalar::kInt || v.kind == PlainScalar::kFloat) {
      *out = v.kind == PlainScalar::kInt ? static_cast<double>(v.i) : v.f;
      return Ok();
    }
  }
  return ShapeError(path, n, "a number");
}

// Only the spellings known to ResolvePlain count. The words yes, no, on and off are texts there
// and end in an error.
Status Bool(const YAML::Node& n, const std::string& path, bool* out) {
  if (!n || n.IsNull()) return Ok();
  if (n.IsScalar()) {
    PlainScalar v = Resolve(n);
    if (v.kind == PlainScalar::kNull) return Ok();
    if (v.kind == PlainScalar::kBool) {
      *out = v.b;
      return Ok();
    }
  }
  return ShapeError(path, n, "a boolean");
}

Status OptBool(const YAML::Node& n, const std::string& path, std::optional<bool>* out) {
  // Null has to be caught here: Bool would return Ok for it with b still false, and an unset value
  // would be stored as an explicit false.
  if (!n || n.IsNull() || (n.IsScalar() && Resolve(n).kind == PlainScalar::kNull)) return Ok();
  bool b = false;
  RETURN_IF_ERROR(Bool(n, path, &b));
  *out = b;
  return Ok();
}

// Decodes each element with item(node, path, &value) into a fresh T, so nothing carries over from
// the element before. Elements get paths such as children[1]. On an error *out keeps the elements
// decoded so far.
template <typename T, typename F>
Status List(const YAML::Node& n, const std::string& path, std::vector<T>* out, F&& item) {
  out->clear();
  if (!n || n.IsNull()) return Ok();
  if (!n.IsSequence()) return ShapeError(path, n, "a sequence");
  for (size_t i = 0; i < n.size(); ++i) {
    T v{};
    RETURN_IF_ERROR(item(n[i], fmt::format("{}[{}]", path, i), &v));
    out->push_back(std::move(v));
  }
  return Ok();
}

// A null element becomes an empty string and keeps its place in the list.
Status TextList(const YAML::Node& n, const std::string& path, std::vector<std::string>* out) {
  return List(n, path, out, Text);
}

// Calls field(key, value, path) for every entry of a mapping; keys are texts.
Status Fields(const YAML::Node& n, const std::string& path,
              const std::function<Status(const std::string&, const YAML::Node&,
                                         const std::string&)>& field) {
  if (!n || n.IsNull()) return Ok();
  if (!n.IsMap()) return ShapeError(path, n, "a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string key;
    // Keys go through Text, so an unquoted 1 becomes "1", and a sequence or mapping used as a key
    // is an error.
    RETURN_IF_ERROR(Text(it->first, path + " key", &key));
    // The root has an empty path; without the test its entries would be reported as ".name"
    // instead of "name".
    RETURN_IF_ERROR(field(key, it->second, path.empty() ? key : path + "." + key));
  }
  return Ok();
}

Status Routing(const YAML::Node& n, const std::string& path, CategoryRouting* out) {
  out->clear();
  return Fields(n, path, [&](const std::string& key, const YAML::Node& v, const std::string& p) {
    // Indexing creates the entry before its value is read, so a category with a null value is
    // present with an empty list.
    return TextList(v, p, &(*out)[key]);
  });
}

// Values may be unquoted numbers or booleans and are stored as written. A nested mapping or
// sequence is refused by Text.
Status TextMap(const YAML::Node& n, const std::string& path,
               std::map<std::string, std::string>* out) {
  out->clear();
  return Fields(n, path, [&](const std::string& key, const YAML::Node& v, const std::string& p) {
    return Text(v, p, &(*out)[key]);
  });
}

// Enabled is an optional, so a schedule that does not mention it can be told from one that says
// false. Channel does the same.
Status Schedule(const YAML::Node& n, const std::string& path, OrgSchedule* s) {
  return Fields(n, path, [&](const std::string& k, const YAML::Node& v, const std::string& p) {
    if (k == "name") return Text(v, p, &s->Name);
    if (k == "cron_expr") return Text(v, p, &s->CronExpr);
    if (k == "timezone") return Text(v, p, &s->Timezone);
    if (k == "prompt") return Text(v, p, &s->Prompt);
    if (k == "prompt_file") return Text(v, p, &s->PromptFile);
    if (k == "enabled") return OptBool(v, p, &s->Enabled);
    return Ok();
  });
}

Status Channel(const YAML::Node& n, const std::string& path, OrgChannel* c) {
  return Fields(n, path, [&](const std::string& k, const YAML::Node& v, const std::string& p) {
    if (k == "type") return Text(v, p, &c->Type);
    if (k == "config") return TextMap(v, p, &c->Config);
    if (k == "allowed_users") return TextList(v, p, &c->AllowedUsers);
    if (k == "enabled") return OptBool(v, p, &c->Enabled);
    return Ok();
  });
}

// Writes the coordinates straight into the workspace, as they have no struct of their own.
Status Canvas(const YAML::Node& n, const std::string& path, OrgWorkspace* w) {
  return Fields(n, path, [&](const std::string& k, const YAML::Node& v, const std::string& p) {
    if (k == "x") return Number(v, p, &w->CanvasX);
    if (k == "y") return Number(v, p, &w->CanvasY);
    return Ok();
  });
}

// Recursion follows the document's nesting, which CheckBounds has bounded.
Status Workspace(const YAML::Node& n, const std::string& path, OrgWorkspace* w) {
  return Fields(n, path, [&](const std::string& k, const YAML::Node& v, const std::string& p) {
    if (k == "name") return Text(v, p, &w->Name);
    if (k == "role") return Text(v, p, &w->Role);
    if (k == "runtime") return Text(v, p, &w->Runtime);
    if (k == "tier") return Int(v, p, &w->Tier);
    if (k == "template") return Text(v, p, &w->Template);
    if (k == "files_dir") return Text(v, p, &w->FilesDir);
    if (k == "system_prompt") return Text(v, p, &w->SystemPrompt);
    if (k == "model") return Text(v, p, &w->Model);
    if (k == "workspace_dir") return Text(v, p, &w->WorkspaceDir);
    if (k == "workspace_access") return Text(v, p, &w->WorkspaceAccess);
    if (k == "plugins") return TextList(v, p, &w->Plugins);
    if (k == "initial_prompt") return Text(v, p, &w->InitialPrompt);
    if (k == "initial_prompt_file") return Text(v, p, &w->InitialPromptFile);
    if (k == "idle_prompt") return Text(v, p, &w->IdlePrompt);
    if (k == "idle_prompt_file") return Text(v, p, &w->IdlePromptFile);
    if (k == "idle_interval_seconds") return Int(v, p, &w->IdleIntervalSeconds);
    if (k == "category_routing") return Routing(v, p, &w->Routing);
    if (k == "schedules") return List(v, p, &w->Schedules, Schedule);
    if (k == "channels") return List(v, p, &w->Channels, Channel);
    if (k == "external") return Bool(v, p, &w->External);
    if (k == "url") return Text(v, p, &w->URL);
    if (k == "canvas") return Canvas(v, p, w);
    // The only recursive step: each child is decoded by this same function, with a path such as
    // workspaces[0].children[2].
    if (k == "children") return List(v, p, &w->Children, Workspace);
    return Ok();
  });
}

// Takes a subset of the workspace keys, read by the same helpers. Other keys, such as schedules or
// children, are skipped here without an error.
Status Defaults(const YAML::Node& n, const std::string& path, OrgDefaults* d) {
  return Fields(n, path, [&](const std::string& k, const YAML::Node& v, const std::string& p) {
    if (k == "runtime") return Text(v, p, &d->Runtime);
    if (k == "tier") return Int(v, p, &d->Tier);
    if (k == "model") return Text(v, p, &d->Model);
    if (k == "plugins") return TextList(v, p, &d->Plugins);
    if (k == "initial_prompt") return Text(v, p, &d->InitialPrompt);
    if (k == "initial_prompt_file") return Text(v, p, &d->InitialPromptFile);
    if (k == "idle_prompt") return Text(v, p, &d->IdlePrompt);
    if (k == "idle_prompt_file") return Text(v, p, &d->IdlePromptFile);
    if (k == "idle_interval_seconds") return Int(v, p, &d->IdleIntervalSeconds);
    if (k == "category_routing") return Routing(v, p, &d->Routing);
    return Ok();
  });
}

// A JSON value as a YAML tree: strings as quoted scalars (always texts),
// numbers and booleans as plain ones. JSON parses are depth-bounded already.
YAML::Node FromJSON(const jsonx::Json& j) {
  if (j.is_null()) return YAML::Node(YAML::NodeType::Null);
  if (j.is_string()) {
    YAML::Node n(j.get<std::string>());
    // Without this tag a JSON string such as "true" or "12" would be resolved like a plain scalar
    // and become a boolean or a number.
    n.SetTag("!");
    return n;
  }
  if (j.is_boolean()) return YAML::Node(j.get<bool>() ? "true" : "false");
  // The number is written out as text, and ResolvePlain decides later whether it is an integer or
  // a float.
  if (j.is_number()) return YAML::Node(j.dump());
  // The node type is set at once, so an empty array or object stays a sequence or mapping; an
  // untouched node would be null.
  YAML::Node n(j.is_array() ? YAML::NodeType::Sequence : YAML::NodeType::Map);
  if (j.is_array()) {
    for (const jsonx::Json& v : j) n.push_back(FromJSON(v));
  } else {
    for (auto it = j.begin(); it != j.end(); ++it) n[it.key()] = FromJSON(*it);
  }
  return n;
}

// Walks the tree depth first with one counter shared by all levels. Keys count as well as values,
// so {a: 1} holds 3 nodes. An aliased node is counted at each place it is used, so a short text
// that expands through nested aliases runs into the budget too.
Status Count(const YAML::Node& n, int depth, int64_t budget, int64_t* count) {
  // Counted and tested before going down, so the walk stops at the first node over the budget and
  // does not visit the rest.
  if (++*count > budget) {
    return InvalidArgument(fmt::format("document holds more than {} nodes", budget));
  }
  if (depth > kMaxNestingDepth) {
    return InvalidArgument(fmt::format("document nests deeper than {} levels", kMaxNestingDepth));
  }
  if (n.IsSequence()) {
    for (auto it = n.begin(); it != n.end(); ++it) RETURN_IF_ERROR(Count(*it, depth + 1, budget, count));
  } else if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      RETURN_IF_ERROR(Count(it->first, depth + 1, budget, count));
      RETURN_IF_ERROR(Count(it->second, depth + 1, budget, count));
    }
  }
  return Ok();
}

}  // namespace

// Tries null, boolean, integer and float in that order; what fits none keeps the default kind, a
// text. For example "12" is an integer, "1.5" a float, and "1.5.0" a text because of its second
// dot.
PlainScalar ResolvePlain(std::string_view s) {
  PlainScalar v;
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) {
    v.kind = PlainScalar::kNull;
  } else if (OneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    v.kind = PlainScalar::kBool;
    v.b = s[0] == 't' || s[0] == 'T';
  } else if (ParseInt(s, &v.i)) {
    v.kind = PlainScalar::kInt;
  } else if (ParseFloat(s, &v.f)) {
    v.kind = PlainScalar::kFloat;
  }
  return v;
}

Result<YAML::Node> ParseYAML(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parser work.
  if (text.size() > kMaxDocumentBytes) {
    return InvalidArgument(fmt::format("document is larger than {} bytes", kMaxDocumentBytes));
  }
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Exceptions from yaml-cpp become errors here. Their lines also count from 0, hence the + 1,
    // and some carry no position at all.
    if (e.mark.is_null()) return InvalidArgument(fmt::format("yaml: {}", e.msg));
    return InvalidArgument(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// The root is at depth 1. On success the result is the number of nodes visited.
Result<int64_t> CheckBounds(const YAML::Node& root, int64_t budget) {
  int64_t count = 0;
  RETURN_IF_ERROR(Count(root, 1, budget, &count));
  return count;
}

Result<OrgTemplate> DecodeTemplate(const YAML::Node& root) {
  // Must come before the decoders: Workspace calls itself for children and has no depth limit of
  // its own.
  RETURN_IF_ERROR(CheckBounds(root));
  OrgTemplate t;
  // Reading nodes can throw in yaml-cpp, so this keeps its exceptions from reaching the caller.
  try {
    RETURN_IF_ERROR(
        Fields(root, "", [&](const std::string& k, const YAML::Node& v, const std::string& p) {
          if (k == "name") return Text(v, p, &t.Name);
          if (k == "description") return Text(v, p, &t.Description);
          if (k == "defaults") return Defaults(v, p, &t.Defaults);
          if (k == "workspaces") return List(v, p, &t.Workspaces, Workspace);
          return Ok();
        }));
  } catch (const YAML::Exception& e) {
    return InvalidArgument(fmt::format("yaml: {}", e.msg));
  }
  return t;
}

Result<OrgTemplate> DecodeTemplateJSON(const jsonx::Json& value) {
  // Measured on the value dumped as text, which applies the same byte limit as ParseYAML. Errors
  // from this route name a path but no line.
  if (jsonx::Dump(value).size() > kMaxDocumentBytes) {
    return InvalidArgument(fmt::format("template is larger than {} bytes", kMaxDocumentBytes));
  }
  return DecodeTemplate(FromJSON(value));
}

// Counts the whole forest, not just the top level: two roots, one of them with three children,
// give 2 + 3 = 5.
int countWorkspaces(const std::vector<OrgWorkspace>& nodes) {
  int n = static_cast<int>(nodes.size());
  for (const OrgWorkspace& w : nodes) n += countWorkspaces(w.Children);
  return n;
}

// Expects path to be root itself or to lie below it, and cuts by length without comparing the
// prefix. With root "/a", "/a/b.yaml" gives "b.yaml".
std::string RelativeTo(std::string_view root, std::string_view path) {
  if (path == root) return ".";
  // The separator after root is dropped too, except for "/", which already ends in it: "/x" must
  // lose one character, not two. The min below keeps substr from throwing when path is shorter
  // than that.
  size_t skip = root == "/" ? 1 : root.size() + 1;
  return std::string(path.substr(std::min(skip, path.size())));
}

}  // namespace tolvanix::orgtemplates
