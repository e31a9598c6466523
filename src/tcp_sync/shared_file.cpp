/*
 * Sends one file to a peer as a header frame followed by data frames, or answers with an error
 * reply. A blocking task resolves and opens the path; its continuation then refuses, fails or
 * writes the header, after which a loop alternates one blocking read with one frame write. The
 * steps share a Transfer held by their callbacks, so the descriptor, buffer and channel outlive a
 * pending step. The next chunk is read only after the previous write succeeded.
 */
#include "tcp_sync/shared_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/writer.h"
#include "base/log.h"
#include "base/runtime.h"
#include "peer_sync/sync_reply.h"
#include "tcp_sync/deadline.h"
#include "text/utf8_text.h"
#include "vault/folder_match.h"

namespace kestro::tcp_sync {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileLogTarget = "tcp_sync";

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// The file, opened, with what the descriptor says of it.
struct OpenedFile {
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string canonical;
  std::uint64_t size = 0;
};
using OpenedFilePtr = std::shared_ptr<OpenedFile>;

// Either a refusal (sent as kNotSharedFile), an I/O error (nothing sent) or
// the opened file.
struct Prepared {
  std::string refusal;
  std::string io_error;
  OpenedFilePtr file;
};

// Fills one of the three results. Early returns leave the descriptor to OpenedFile's destructor,
// so no branch closes it by hand.
Prepared open_checked(const db::DbPool& pool, std::string_view node_id, std::string_view source_path,
                      const SharedFileHooks& hooks) {
  Prepared out;
  auto canonical = resolve_shared_path(pool, node_id, source_path);
  if (!canonical) {
    // Failed database lookups land here too, so the peer sees the same refusal as for an unshared
    // path while the detailed text goes to `done`.
    out.refusal = canonical.error().message;
    return out;
  }
  if (hooks.before_open) hooks.before_open(*canonical);
  open_how how{};
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO now stands at the path; the
  // fstat below then refuses it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // A canonical path holds no links, so one met here appeared after the check. Directories on the
  // way are covered too, which O_NOFOLLOW would not do.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  auto file = std::make_shared<OpenedFile>();
  file->canonical = *canonical;
  file->fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, canonical->c_str(), &how, sizeof how));
  if (file->fd < 0) {
    if (errno == ELOOP) {
      out.refusal = "a link appeared on the path after its check";
    } else {
      out.io_error = std::strerror(errno);
    }
    return out;
  }
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) {
    out.io_error = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.refusal = "not a regular file when opened";
    return out;
  }
  // Reads block from here on, as for any regular file.
  ::fcntl(file->fd, F_SETFL, ::fcntl(file->fd, F_GETFL) & ~O_NONBLOCK);
  file->size = static_cast<std::uint64_t>(st.st_size);
  out.file = std::move(file);
  return out;
}

// A name that is not valid UTF-8 is announced as "file", because the header is JSON text.
std::string announced_name(const std::string& canonical) {
  const std::string last = fs::path(canonical).filename().string();
  return text::is_valid_utf8(last) ? last : std::string("file");
}

std::string write_file_header(const std::string& filename, std::uint64_t size) {
  json::Writer w;
  w.begin_object();
  w.key("filename");
  w.string_value(filename);
  w.key("ok");
  w.bool_value(true);
  w.key("size");
  w.uint_value(size);
  w.end_object();
  return w.take();
}

ByteView bytes_of(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

struct Transfer {
  Runtime& runtime;
  SharedFileRequest request;
  Duration frame_write_limit;
  std::function<void(Status)> done;
  SharedFileHooks hooks;
  OpenedFilePtr file;
  std::string filename;
  std::vector<std::uint8_t> buffer;
  // Bytes whose frames were written, and so also the offset of the next read.
  std::uint64_t sent = 0;
};
using TransferPtr = std::shared_ptr<Transfer>;

// Decides the outcome by byte count. If 1000 bytes were announced and a read returns 0 after 600
// were sent, `done` gets the "changed while sending" error.
void finish_transfer(const TransferPtr& t) {
  if (t->sent == t->file->size) {
    log::info(kFileLogTarget, "[tcp_sync] file_request: sent '{}' ({} bytes) to {}", t->filename, t->file->size,
              t->request.channel->peer_node_id);
    return t->done(ok());
  }
  t->done(fail(fmt::format("file_request: '{}' changed while sending", t->file->canonical)));
}

// One turn of the loop, which calls itself again after a successful write. An empty file finishes
// here at once, with a header and no data frame.
void send_next_chunk(const TransferPtr& t) {
  if (t->sent >= t->file->size) return finish_transfer(t);
  // Never more than what remains of the announced size.
  t->runtime.spawn_blocking(
      [t]() -> Result<std::size_t> {
        // With 2,500,000 bytes announced, full reads ask for 1,048,576, 1,048,576 and then
        // 402,848. A file that grows meanwhile is cut off at the announced size.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(t->file->size - t->sent, t->buffer.size()));
        ssize_t n = -1;
        do {
          // The explicit offset makes the read independent of the descriptor's position. A short
          // read is fine, as the next turn continues from what was sent.
          n = ::pread(t->file->fd, t->buffer.data(), want, static_cast<off_t>(t->sent));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(std::strerror(errno));
        if (t->hooks.after_read) t->hooks.after_read(t->sent + static_cast<std::uint64_t>(n));
        return static_cast<std::size_t>(n);
      },
      [t](Result<std::size_t> read) {
        if (!read) return t->done(fail(read.error()));
        // Bytes were still due, so end of file means the file became shorter; finish_transfer
        // turns that into an error.
        if (*read == 0) return finish_transfer(t);
        race_deadline<Status>(
            t->runtime, t->request.stream, t->frame_write_limit, kFrameWriteTimedOut,
            [t, n = *read](WriteDone wrote) {
              // The callback holds `t`, keeping the buffer and channel alive until the write
              // reports.
              write_sealed_frame(t->request.stream, *t->request.channel, ByteView(t->buffer.data(), n),
                                 [t, wrote = std::move(wrote)](Status s) { wrote(std::move(s)); });
            },
            [t, n = *read](Status wrote) {
              if (!wrote) return t->done(wrote);
              t->sent += n;
              send_next_chunk(t);
            });
      });
}

// Sends the error reply, then hands `error` (or the writer's error) on.
void refuse(const SharedFileRequest& request, std::string_view reason, std::string error,
            std::function<void(Status)> done) {
  // The peer gets `reason`, while `error` goes to `done` alone. A refusal that was delivered still
  // ends as a failure.
  send_error_reply(request.stream, *request.channel, reason,
                   [done = std::move(done), error = std::move(error)](Status wrote) {
                     if (!wrote) return done(wrote);
                     done(fail(error));
                   });
}

}  // namespace

// The path must be a live document of this node before it is looked up on disk; then it must
// resolve, lie inside a registered folder and be a regular file. Those failures share one text,
// while failed lookups carry their own.
Result<std::string> resolve_shared_path(const db::DbPool& pool, std::string_view node_id,
                                        std::string_view source_path) {
  auto live = vault::is_live_document_of_node(pool, source_path, node_id);
  if (!live) return fail("documents lookup: " + live.error().message);
  if (!*live) return fail(std::string(kNotSharedFile));
  const auto canonical = canonical_or_none(fs::path(source_path));
  if (!canonical) return fail(std::string(kNotSharedFile));
  auto folders = vault::registered_folder_paths(pool);
  if (!folders) return fail("indexed_folders lookup: " + folders.error().message);
  const std::string file = canonical->string();
  bool inside = false;
  for (const auto& folder : *folders) {
    // The file's path is canonical, so a folder registered through a link would not match unless
    // resolved as well. A folder that no longer resolves is skipped and does not block files in
    // the others.
    const auto root = canonical_or_none(fs::path(folder));
    if (!root) continue;
    const vault::FolderMatch match = vault::folder_match(root->string());
    if (vault::folder_contains(match, file) && file != match.key) {
      inside = true;
      break;
    }
  }
  if (!inside) return fail(std::string(kNotSharedFile));
  std::error_code ec;
  // An error while reading the type counts as a refusal. The answer holds only for this moment, so
  // open_checked asks the descriptor again.
  if (!fs::is_regular_file(*canonical, ec) || ec) return fail(std::string(kNotSharedFile));
  return file;
}

void send_error_reply(const StreamPtr& stream, SecureChannel& channel, std::string_view reason, WriteDone done) {
  write_sealed_frame(stream, channel, bytes_of(peer_sync::write_error_reply(reason)), std::move(done));
}

void serve_shared_file(Runtime& runtime, SharedFileRequest request, Duration frame_write_limit,
                       std::function<void(Status)> done, SharedFileHooks hooks) {
  auto t = std::make_shared<Transfer>(
      Transfer{runtime, std::move(request), frame_write_limit, std::move(done), std::move(hooks), nullptr, {}, {}, 0});
  runtime.spawn_blocking(
      [t]() -> Result<Prepared> {
        return open_checked(*t->request.pool, t->request.node_id, t->request.source_path, t->hooks);
      },
      [t](Result<Prepared> prepared) {
        if (!prepared->refusal.empty()) {
          return refuse(
              t->request, kNotSharedFile,
              fmt::format("file_request from {} refused: {}", t->request.channel->peer_node_id, prepared->refusal),
              t->done);
        }
        if (!prepared->io_error.empty()) return t->done(fail(prepared->io_error));
        t->file = prepared->file;
        // Checked before the header, so that the error reply takes its place. Exactly 524,288,000
        // bytes (500 × 1,048,576) still passes.
        if (t->file->size > kMaxSharedFileSize) {
          return refuse(t->request, kFileTooLarge,
                        fmt::format("file_request: '{}' exceeds 500 MB limit", t->file->canonical), t->done);
        }
        t->filename = announced_name(t->file->canonical);
        write_sealed_frame(t->request.stream, *t->request.channel,
                           bytes_of(write_file_header(t->filename, t->file->size)), [t](Status wrote) {
                             if (!wrote) return t->done(wrote);
                             // Allocated once the header is out, so refused requests never pay for
                             // the buffer.
                             t->buffer.assign(kTransferBufferSize, 0);
                             send_next_chunk(t);
                           });
      });
}

}  // namespace kestro::tcp_sync
