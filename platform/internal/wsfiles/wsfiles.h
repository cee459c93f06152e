// A workspace's files: listed, read and written inside its running
// container through the engine (exec and archive copy), through its
// configuration volume in a short-lived container when it is stopped, or in
// its template directory on the server's disk as the last resort. Without a
// Docker client no container is ever found and reads use the template
// directory.
//
// Operations answer an Error whose message is the client's text and whose
// code picks the status (kInvalidArgument 400, kNotFound 404, else 500).
// Every container command is an argument list: no path ever becomes part of
// a command text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "docker/client.h"
#include "templates/templates.h"

namespace tolvanix::wsfiles {

// The most bytes read from one exec's output stream (frame headers included).
inline constexpr size_t kMaxExecOutput = 5 << 20;
inline constexpr std::string_view kDefaultRoot = "/configs";
// Container directories a caller may name as the root of a listing or read.
inline constexpr std::string_view kAllowedRoots[] = {"/configs", "/workspace", "/home", "/plugins"};

struct FileEntry {
  std::string path;  // relative to the listed directory
  int64_t size = 0;
  bool dir = false;
};

struct ContextFile {
  std::string path;  // as the configuration lists it
  std::string content;
};

// What a command printed on standard output, trimmed of white space, and its
// exit status (nullopt when the output was cut at kMaxExecOutput).
struct ExecOutput {
  std::string output;
  std::optional<int64_t> exit_code;
};

// Where a set write went.
enum class Source { kContainer, kVolume, kTemplate };
std::string_view SourceName(Source s);

// The container listing's output lines ("d|0|path", "f|size|path") as entries.
std::vector<FileEntry> ParseListing(std::string_view output);

// Read-only after construction; safe for concurrent use.
class Files {
 public:
  // docker may be null (no Docker provisioner). The pool outlives this.
  Files(std::string configs_dir, std::shared_ptr<docker::Client> docker, db::Pool& pool);

  // The workspace's name, any status; "workspace not found" (kNotFound) for
  // no row or a failed query.
  Result<std::string> WorkspaceName(const Context& ctx, std::string_view workspace_id) const;

  // The running container of the workspace among its own names ("ws-" + the
  // id's first 12 characters, then "ws-" + the whole id); never one named
  // after the display name.
  std::optional<std::string> findContainer(const Context& ctx, std::string_view workspace_id) const;

  // Runs args in the container, keeping standard output. An error when the
  // exec cannot be created, attached or read, or when the command could not
  // run at all (exit status 126 or 127: the engine's own complaint is then
  // on the output, which must never pass for a file's content).
  Result<ExecOutput> execInContainer(const Context& ctx, std::string_view container,
                                     const std::vector<std::string>& args) const;

  // The workspace's template directory: configs/normalizeName(name) when
  // anything is there, else the directory findTemplateByName gives.
  std::optional<std::string> resolveTemplateDir(std::string_view workspace_name) const;

  // GET files: root (one of kAllowedRoots), path ("" for the root itself),
  // depth ("" for 1, else "1" to "5").
  Result<std::vector<FileEntry>> ListFiles(const Context& ctx, std::string_view workspace_id,
                                           std::string_view root, std::string_view path,
                                           std::string_view depth) const;
  // GET one file: its text.
  Result<std::string> ReadFile(const Context& ctx, std::string_view workspace_id,
                               std::string_view root, std::string_view path) const;
  // The files the configuration's "shared_context" lists, in its order;
  // refused and unreadable entries are left out.
  Result<std::vector<ContextFile>> SharedContext(const Context& ctx,
                                                 std::string_view workspace_id) const;

  // PUT files: below /configs of the running container (adding the default
  // configuration when the container has none), else into the
  // configuration volume, else into the template directory. Every key is
  // checked before anything is written.
  Result<Source> ReplaceFiles(const Context& ctx, std::string_view workspace_id,
                              const templates::FileMap& files) const;
  // PUT one file below /configs, in the running container or the volume;
  // missing parents are made.
  Status WriteFile(const Context& ctx, std::string_view workspace_id, std::string_view path,
                   std::string_view content) const;
  // DELETE a file or a directory with everything below it; a missing path is
  // no failure.
  Status DeleteFile(const Context& ctx, std::string_view workspace_id,
                    std::string_view path) const;

  // The files as one archive extracted at dest in the container.
  Status copyFilesToContainer(const Context& ctx, std::string_view container,
                              std::string_view dest, const templates::FileMap& files) const;
  // The files into the volume's root, through a short-lived container that
  // mounts it; the container is removed whatever happens, also when ctx ends.
  Status writeViaEphemeral(const Context& ctx, std::string_view volume,
                           const templates::FileMap& files) const;
  // "rm -rf" of /configs/<path> in a short-lived container over the volume.
  Status deleteViaEphemeral(const Context& ctx, std::string_view volume,
                            std::string_view path) const;

 private:
  std::optional<std::string> ConfigText(const Context& ctx,
                                        const std::optional<std::string>& container,
                                        const std::optional<std::string>& tmpl) const;

  const std::string configs_dir_;
  const std::shared_ptr<docker::Client> docker_;
  db::Pool& pool_;
};

}  // namespace tolvanix::wsfiles
