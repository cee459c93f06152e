/*
 * Converts between tar archives held in memory and lists of entries, using libarchive. A writer is
 * fed a header, then that entry's data, and so on until Finish; libarchive passes the encoded
 * bytes to AppendOut, which gathers them in the writer's string. ReadTar goes the other way and
 * copies each entry out in full, so its result does not depend on the input bytes.
 */
#include "docker/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

namespace tolvanix::docker {
namespace {

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string ArchiveErr(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "archive error";
}

unsigned FileType(TarType t) {
  switch (t) {
    case TarType::kDir:
      return AE_IFDIR;
    case TarType::kSymlink:
      return AE_IFLNK;
    case TarType::kFile:
      break;
  }
  return AE_IFREG;
}

// Collects the archive's bytes in the writer's string.
la_ssize_t AppendOut(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

TarHeader HeaderFromStat(std::string name, const struct stat& st) {
  TarHeader h;
  h.name = std::move(name);
  if (S_ISDIR(st.st_mode)) {
    h.type = TarType::kDir;
  } else if (S_ISLNK(st.st_mode)) {
    h.type = TarType::kSymlink;
  } else {
    h.type = TarType::kFile;
    h.size = st.st_size;
  }
  // The mask removes the file type bits and keeps setuid, setgid and sticky: 0100644 becomes 0644.
  // A symlink's target is not part of stat, so linkname stays empty for the caller to fill.
  h.mode = st.st_mode & 07777;
  h.mtime = st.st_mtime;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  return h;
}

TarWriter::TarWriter(bool gzip) : a_(archive_write_new()) {
  archive_write_set_format_pax_restricted(a_);
  // Names go into the archive as the bytes they are: a conversion through
  // the process's locale (plain ASCII here) would refuse every non-ASCII name.
  archive_write_set_format_option(a_, "pax", "hdrcharset", "BINARY");
  if (gzip) archive_write_add_filter_gzip(a_);
  archive_write_set_bytes_in_last_block(a_, 1);  // no padding past the end blocks
  // Format, options and filter have to be set before the open. libarchive keeps the address of
  // out_ from here on, so the writer must stay in place, which the deleted copy operations ensure.
  archive_write_open2(a_, &out_, nullptr, &AppendOut, nullptr, nullptr);
}

// Freeing an archive that was not closed closes it first and may still append to out_. That works
// because members are destroyed only after this body.
TarWriter::~TarWriter() { archive_write_free(a_); }

Status TarWriter::WriteHeader(const TarHeader& h) {
  if (finished_) return FailedPrecondition("tar writer already finished");
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), h.name.c_str());
  archive_entry_set_filetype(e.get(), FileType(h.type));
  archive_entry_set_perm(e.get(), h.mode & 07777);
  // Directories and symlinks carry no content, so a size set on them is ignored.
  archive_entry_set_size(e.get(), h.type == TarType::kFile ? h.size : 0);
  archive_entry_set_mtime(e.get(), h.mtime, 0);
  archive_entry_set_uid(e.get(), h.uid);
  archive_entry_set_gid(e.get(), h.gid);
  if (h.type == TarType::kSymlink) archive_entry_set_symlink(e.get(), h.linkname.c_str());
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Internal(ArchiveErr(a_));
  return Ok();
}

Status TarWriter::WriteData(std::string_view data) {
  if (finished_) return FailedPrecondition("tar writer already finished");
  while (!data.empty()) {
    // May accept fewer bytes than offered, hence the loop. Data beyond the size in the header is
    // not accepted: the call then returns 0, which has to be an error or the loop would never end.
    la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    if (n <= 0) return Internal(ArchiveErr(a_));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> TarWriter::Finish() {
  if (finished_) return FailedPrecondition("tar writer already finished");
  // Set before closing, so the writer is spent even when the close fails.
  finished_ = true;
  // Closing writes the end blocks and flushes the compressor into out_, so the bytes are complete
  // only after it.
  if (archive_write_close(a_) != ARCHIVE_OK) return Internal(ArchiveErr(a_));
  return std::move(out_);
}

Result<std::vector<TarEntry>> ReadTar(std::string_view bytes) {
  archive* a = archive_read_new();
  // Frees the reader on every return, including the error returns inside the loops.
  std::unique_ptr<archive, int (*)(archive*)> guard(a, archive_read_free);
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_none(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return InvalidArgument("read tar: " + ArchiveErr(a));
  }
  std::vector<TarEntry> out;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only harder failures end the read.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return InvalidArgument("read tar: " + ArchiveErr(a));
    TarEntry entry;
    const char* name = archive_entry_pathname(e);
    entry.header.name = name != nullptr ? name : "";
    unsigned type = archive_entry_filetype(e);
    entry.header.type = type == AE_IFDIR   ? TarType::kDir
                        : type == AE_IFLNK ? TarType::kSymlink
                                           : TarType::kFile;
    // The entry belongs to the reader and is reused by the next header call, so its values are
    // copied out now.
    entry.header.mode = archive_entry_perm(e);
    entry.header.size = archive_entry_size(e);
    entry.header.mtime = archive_entry_mtime(e);
    entry.header.uid = archive_entry_uid(e);
    entry.header.gid = archive_entry_gid(e);
    if (const char* link = archive_entry_symlink(e)) entry.header.linkname = link;
    char buf[16 << 10];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return InvalidArgument("read tar: " + ArchiveErr(a));
      if (n == 0) break;
      entry.data.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tolvanix::docker
