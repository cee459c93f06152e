// In-memory tar archives (libarchive) for the engine's archive copy: a writer
// that builds a stream entry by entry and a reader that lists one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct archive;

namespace tolvanix::docker {

enum class TarType { kFile, kDir, kSymlink };

struct TarHeader {
  std::string name{};
  TarType type = TarType::kFile;
  uint32_t mode = 0644;  // permission bits
  int64_t size = 0;      // regular files only
  int64_t mtime = 0;     // seconds since the epoch
  int64_t uid = 0;
  int64_t gid = 0;
  std::string linkname{};  // symbolic links only
};

// The header a file-system entry gets: type, permission bits, size,
// modification time and numeric owner from st, named `name`.
TarHeader HeaderFromStat(std::string name, const struct stat& st);

class TarWriter {
 public:
  // gzip: the stream is compressed at the compressor's default level.
  explicit TarWriter(bool gzip = false);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status WriteHeader(const TarHeader& h);
  // Content of the entry whose header came last; exactly its size in total.
  Status WriteData(std::string_view data);
  // Ends the archive and hands out its bytes; the writer is spent afterwards.
  Result<std::string> Finish();

 private:
  archive* a_;
  std::string out_;
  bool finished_ = false;
};

struct TarEntry {
  TarHeader header{};
  std::string data{};
};

// Every entry of an (uncompressed or gzip-compressed) tar stream.
Result<std::vector<TarEntry>> ReadTar(std::string_view bytes);

}  // namespace tolvanix::docker
