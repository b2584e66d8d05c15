// Opening, counting, book titles and the preview of PGN files. Archives and
// temporary files are in pgn_temp_files.cpp.
#include "server/pgn_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/replay.h"
#include "pgn/game_reader.h"
#include "server/game_view.h"

namespace server {
namespace {

constexpr std::string_view kMarker = "[Event ";
constexpr size_t kCountRead = size_t{64} << 10;
constexpr size_t kBookTitleBytes = 400;

FileError io_error(int err) { return {FileErrorCode::Io, std::strerror(err)}; }

// A plain file read straight into the caller's buffer, without a copy.
class PlainFileSource final : public pgn::ByteSource {
 public:
  explicit PlainFileSource(int fd) : fd_(fd) {}
  ~PlainFileSource() override { ::close(fd_); }
  PlainFileSource(const PlainFileSource&) = delete;
  PlainFileSource& operator=(const PlainFileSource&) = delete;

  base::Result<size_t, pgn::IoError> read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::fail(pgn::IoError{std::strerror(errno)});
    }
  }

 private:
  int fd_;
};

ssize_t read_retrying(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Counts the markers that lie wholly inside buf[0, size).
void count_in(const uint8_t* buf, size_t size, uint64_t& count) {
  // "[" is rare in PGN outside the tag lines, so a vectorised search for it
  // keeps the scan near memory speed. Markers never overlap ("[" occurs in
  // the marker only at its start), so counting every occurrence equals
  // counting them left to right, skipping past each one.
  const uint8_t* p = buf;
  const uint8_t* end = buf + size;
  while (end - p >= static_cast<ptrdiff_t>(kMarker.size())) {
    const void* hit = std::memchr(p, '[', static_cast<size_t>(end - p) - (kMarker.size() - 1));
    if (!hit) return;
    p = static_cast<const uint8_t*>(hit);
    if (std::memcmp(p + 1, kMarker.data() + 1, kMarker.size() - 1) == 0) {
      ++count;
      p += kMarker.size();
    } else {
      ++p;
    }
  }
}

}  // namespace

FileResult<std::unique_ptr<pgn::ByteSource>> open_pgn(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(io_error(errno));
  uint8_t magic[2] = {0, 0};
  ssize_t got = read_retrying(fd, magic, sizeof magic);
  if (got < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return base::fail(io_error(err));
  }
  if (got == 2 && magic[0] == 0x1F && magic[1] == 0x8B) {
    ::close(fd);
    auto gz = pgn::GzipFileSource::open(path);
    if (!gz) return base::fail(FileError{FileErrorCode::Io, gz.error().message});
    return std::unique_ptr<pgn::ByteSource>(std::move(*gz));
  }
  return std::unique_ptr<pgn::ByteSource>(std::make_unique<PlainFileSource>(fd));
}

void count_games(std::span<const uint8_t> chunk, CountCarry& carry, uint64_t& count) {
  // A marker split across the reads starts in the carry. The carry is one
  // byte shorter than a marker, so it never holds a whole one counted
  // before, and the part of a marker found here that reaches into the chunk
  // holds no "[" for the scan of the chunk to count again.
  if (carry.size > 0) {
    std::array<uint8_t, 12> joint{};
    size_t head = std::min(chunk.size(), size_t{6});
    std::memcpy(joint.data(), carry.bytes.data(), carry.size);
    std::memcpy(joint.data() + carry.size, chunk.data(), head);
    size_t joint_size = carry.size + head;
    for (size_t p = 0; p < carry.size && p + kMarker.size() <= joint_size; ++p) {
      if (std::memcmp(joint.data() + p, kMarker.data(), kMarker.size()) == 0) {
        ++count;
        break;
      }
    }
  }
  count_in(chunk.data(), chunk.size(), count);

  // The new carry: the last six bytes of carry + chunk.
  if (chunk.size() >= carry.bytes.size()) {
    std::memcpy(carry.bytes.data(), chunk.data() + chunk.size() - carry.bytes.size(), carry.bytes.size());
    carry.size = static_cast<uint8_t>(carry.bytes.size());
    return;
  }
  size_t keep_old = std::min<size_t>(carry.size, carry.bytes.size() - chunk.size());
  std::memmove(carry.bytes.data(), carry.bytes.data() + carry.size - keep_old, keep_old);
  std::memcpy(carry.bytes.data() + keep_old, chunk.data(), chunk.size());
  carry.size = static_cast<uint8_t>(keep_old + chunk.size());
}

FileResult<uint64_t> count_pgn_file(const std::string& path) {
  auto source = TRY(open_pgn(path));
  std::vector<uint8_t> buf(kCountRead);
  CountCarry carry;
  uint64_t count = 0;
  for (;;) {
    auto got = source->read(buf.data(), buf.size());
    if (!got) return base::fail(FileError{FileErrorCode::Io, got.error().message});
    if (*got == 0) return count;
    count_games(std::span<const uint8_t>(buf.data(), *got), carry, count);
  }
}

std::optional<std::string> peek_booktitle(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[kBookTitleBytes];
  ssize_t got = read_retrying(fd, buf, sizeof buf);
  ::close(fd);
  if (got < 0) return std::nullopt;

  std::string text = base::utf8_lossy(std::string_view(buf, static_cast<size_t>(got)));
  constexpr std::string_view kTag = "% BOOKTITLE";
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim(line);
    if (!line.starts_with(kTag)) continue;
    std::string_view title = line.substr(kTag.size());
    title.remove_prefix(std::min(title.size(), title.find_first_not_of("= ")));
    title = base::trim(title);
    if (!title.empty()) return std::string(title);
  }
  return std::nullopt;
}

FileResult<std::string> preview_pgn_file(const std::string& path, uint64_t max_games, const TempOptions& options) {
  PgnFile file = TRY(extract_if_7z(path, options));
  struct Cleanup {
    const PgnFile& file;
    ~Cleanup() { remove_owned(file); }
  } cleanup{file};

  auto source = TRY(open_pgn(file.path));
  pgn::GameReader reader(*source);
  std::string answer = "{\"games\":[";
  uint64_t shown = 0;
  uint64_t total = 0;
  uint64_t with_moves = 0;
  std::size_t moves_bytes = 0;  // the views shown with their moves
  bool full = false;            // a view did not fit: the games from there on are listed by their header
  for (;;) {
    auto game = reader.next_game();
    if (!game) return base::fail(FileError{FileErrorCode::Io, game.error().message});
    if (!*game) break;
    ++total;
    if (shown >= max_games) continue;
    const pgn::ParsedGame& g = **game;
    std::string view;
    if (!full) {
      const core::ReplayedMoves line = core::replay_mainline_moves(g.sans);
      std::function<core::EncodingResult<void>(core::TreeVisitor&)> tree;
      if (g.tree) {
        tree = [&g](core::TreeVisitor& visitor) -> core::EncodingResult<void> {
          core::walk_tree(*g.tree, visitor);
          return {};
        };
      }
      // A tree in memory walks without failing.
      view = game_view_text(GameParts{g.meta, g.meta.eco, g.meta.opening, line.move_bytes, std::move(tree), g.cut})
                 .value();
      // The first game is shown whatever its view takes: its view is bounded.
      full = with_moves > 0 && moves_bytes + view.size() > kPreviewMovesBytes;
      if (!full) {
        moves_bytes += view.size();
        ++with_moves;
      }
    }
    if (full) {
      view = game_view_text(GameParts{g.meta, g.meta.eco, g.meta.opening, {}, {}, g.cut}, ViewBounds{.moves = false})
                 .value();
    }
    if (shown++ > 0) answer += ',';
    answer += view;
  }
  answer += fmt::format("],\"total\":{},\"truncated\":{},\"with_moves\":{}}}", total,
                        total > shown ? "true" : "false", with_moves);
  return answer;
}

}  // namespace server
