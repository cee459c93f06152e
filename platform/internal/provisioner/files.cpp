/*
 * Puts files into workspace containers and reads them back. For writing, a host directory or a map
 * of names to contents is packed into a tar archive, which the engine unpacks under kConfigsDir;
 * the archive is finished before the engine is called, so a packing error sends nothing. Reading
 * uses no archive: ExecRead runs cat inside a container, and VolumeHasFile checks a path in the
 * config volume through a short-lived helper container. Contents are held in memory as whole
 * strings, so large templates cost memory accordingly.
 */
#include "provisioner/files.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "docker/stream.h"
#include "docker/tar.h"
#include "provisioner/docker_config.h"
#include "provisioner/provisioner.h"

namespace tolvanix::provisioner {
namespace {

// The error number is passed by value, so callers hand over errno before any later call can
// overwrite it.
tl::unexpected<Error> OsError(std::string_view op, const std::string& path, int err) {
  return Internal(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return OsError("open", path, errno);
  std::string data;
  char buf[64 << 10];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so only this check keeps a partly
  // read file from passing as complete.
  if (std::ferror(f.get())) return OsError("read", path, errno);
  return data;
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overloads report failures without throwing. An error in mid-listing ends the
  // loop, and the check after it discards the partial list.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Internal(fmt::format("open {}: {}", dir, ec.message()));
  // Directory order is unspecified; sorting gives the same entry order for the same tree.
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the entries below root/rel, depth first in lexical order.
Status AddTree(docker::TarWriter& tw, const std::string& root, const std::string& rel) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
  for (const std::string& name : names) {
    // Two paths are kept apart: child is the name in the archive, path the place on the host. With
    // root "/t", rel "a" and name "b" they are "a/b" and "/t/a/b".
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + child;
    struct stat st {};
    // lstat describes a link itself, which is what lets the link branch below be reached at all.
    if (::lstat(path.c_str(), &st) != 0) return OsError("lstat", path, errno);
    docker::TarHeader h = docker::HeaderFromStat(child, st);
    if (S_ISDIR(st.st_mode)) {
      // The directory's header goes before its contents, so it exists with its own mode when they
      // are unpacked. The root gets no entry.
      RETURN_IF_ERROR(tw.WriteHeader(h));
      RETURN_IF_ERROR(AddTree(tw, root, child));
    } else if (S_ISREG(st.st_mode)) {
      // A tar header states the size ahead of the data, so the file is read before its header is
      // written.
      ASSIGN_OR_RETURN(std::string data, ReadWholeFile(path));
      h.size = static_cast<int64_t>(data.size());  // what was read, even if the file just changed
      RETURN_IF_ERROR(tw.WriteHeader(h));
      RETURN_IF_ERROR(tw.WriteData(data));
    } else if (S_ISLNK(st.st_mode)) {
      // The link itself, never its target's content: a link must not carry
      // host files into the container.
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
      if (n < 0) return OsError("readlink", path, errno);
      // readlink adds no terminating zero, so the length comes from its return value.
      h.linkname.assign(target.data(), static_cast<size_t>(n));
      RETURN_IF_ERROR(tw.WriteHeader(h));
    }
    // Sockets, fifos and devices have no place in a template.
  }
  return Ok();
}

// filepath.Dir-like parent of a relative name: "." when it has none.
std::string ParentDir(const std::string& name) {
  // "a/b.txt" gives "a", "/x" gives "/" and "x" gives ".".
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

Result<std::string> TemplateTar(const std::string& template_path) {
  docker::TarWriter tw;
  // The lambda gathers the failures of the whole walk in one place, so they all get the same
  // prefix naming the template.
  auto walk = [&]() -> Status {
    struct stat st {};
    // lstat does not follow a final link, so a template path that names a symbolic link (without a
    // trailing slash) is refused as not a directory.
    if (::lstat(template_path.c_str(), &st) != 0) return OsError("lstat", template_path, errno);
    if (!S_ISDIR(st.st_mode)) return InvalidArgument(template_path + ": not a directory");
    return AddTree(tw, template_path, "");
  }();
  if (!walk.has_value()) {
    return WrapErr(fmt::format("failed to create tar from {}", template_path), walk.error());
  }
  auto out = tw.Finish();
  if (!out.has_value()) return WrapErr("failed to close tar writer", out.error());
  return out;
}

Result<std::string> FilesTar(const std::map<std::string, std::string>& files) {
  docker::TarWriter tw;
  std::set<std::string> dirs;
  for (const auto& [name, data] : files) {
    const std::string dir = ParentDir(name);
    // insert reports true only the first time, so "a/x" and "a/y" share one header for "a/". Only
    // the immediate parent gets one: "a/b/c" writes "a/b/" and no entry for "a/".
    if (dir != "." && dirs.insert(dir).second) {
      docker::TarHeader dh{.name = dir + "/", .type = docker::TarType::kDir, .mode = 0755};
      if (auto st = tw.WriteHeader(dh); !st.has_value()) {
        return WrapErr(fmt::format("failed to write tar dir header for {}", dir), st.error());
      }
    }
    docker::TarHeader fh{.name = name,
                         .type = docker::TarType::kFile,
                         .mode = 0644,
                         .size = static_cast<int64_t>(data.size())};
    if (auto st = tw.WriteHeader(fh); !st.has_value()) {
      return WrapErr(fmt::format("failed to write tar header for {}", name), st.error());
    }
    if (auto st = tw.WriteData(data); !st.has_value()) {
      return WrapErr(fmt::format("failed to write tar data for {}", name), st.error());
    }
  }
  auto out = tw.Finish();
  if (!out.has_value()) return WrapErr("failed to close tar writer", out.error());
  return out;
}

Status Provisioner::CopyTemplateToContainer(const Context& ctx, std::string_view container_id,
                                            const std::string& template_path) {
  ASSIGN_OR_RETURN(std::string tar, TemplateTar(template_path));
  return cli_->CopyToContainer(ctx, container_id, kConfigsDir, std::move(tar));
}

Status Provisioner::WriteFilesToContainer(const Context& ctx, std::string_view container_id,
                                          const std::map<std::string, std::string>& files) {
  ASSIGN_OR_RETURN(std::string tar, FilesTar(files));
  return cli_->CopyToContainer(ctx, container_id, kConfigsDir, std::move(tar));
}

Result<std::string> Provisioner::ExecRead(const Context& ctx, std::string_view container_name,
                                          std::string_view file_path) {
  docker::ExecConfig cfg;
  // The path is a separate argument and no shell is involved, so spaces and special characters in
  // it need no quoting.
  cfg.cmd = {"cat", std::string(file_path)};
  // Only standard output is attached, which keeps cat's error messages out of the returned data.
  cfg.attach_stdout = true;
  ASSIGN_OR_RETURN(docker::ExecResult r, docker::RunExec(ctx, *cli_, container_name, cfg));
  // The exit code decides: a failed cat's output is never file content.
  if (!r.exit_code.has_value()) {
    return Internal(fmt::format("cat {}: the engine reported no exit status", file_path));
  }
  if (*r.exit_code != 0) {
    // Every nonzero status becomes NotFound, so a file that exists but cannot be read looks the
    // same to the caller.
    return NotFound(fmt::format("cat {}: exit status {}", file_path, *r.exit_code));
  }
  return std::move(r.stdout_data);
}

Result<bool> Provisioner::VolumeHasFile(const Context& ctx, std::string_view workspace_id,
                                        std::string_view rel_path) {
  const std::string volume = ConfigVolumeName(workspace_id);
  // Must come before the probe, because Docker creates a missing named volume when a container
  // mounts it, and a mere question would then leave an empty volume behind.
  if (auto v = cli_->VolumeInspect(ctx, volume); !v.has_value()) {
    // No volume means no file; an engine that cannot be asked is no answer.
    if (IsNotFound(v.error())) return false;
    return Fail(v.error());
  }
  docker::CreateContainerRequest req;
  req.config.image = kHelperImage;
  req.config.cmd = {"test", "-f", "/vol/" + std::string(rel_path)};
  req.host.binds = {volume + ":/vol:ro"};
  // The helper container is tied to this local handle, so the returns below need no removal of
  // their own, and id stays valid only as long as the handle.
  ASSIGN_OR_RETURN(const HelperContainer probe, HelperContainer::Create(ctx, *cli_, req));
  const std::string& id = probe.id();
  // The create ran on a detached context, so the caller's may have ended in the meantime.
  RETURN_IF_ERROR(ctx.Err());
  RETURN_IF_ERROR(cli_->ContainerStart(ctx, id));
  // "not-running" is also met by a container that has already exited, so a probe that finishes
  // before this call is not missed.
  auto status = cli_->ContainerWait(ctx, id, "not-running");
  // Checked before the status, so a cancelled caller gets the context's error rather than whatever
  // the broken-off wait returned.
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!status.has_value()) return Fail(status.error());
  // test exits with 0 when the path is a regular file; any other status is read as no such file.
  return *status == 0;
}

}  // namespace tolvanix::provisioner
