#include "picture_joiner.h"

#include "picture_inputs.h"  // CheckPictureSize, CheckHeldBytes
#include "picture_reader.h"
#include "words.h"

#include <QFile>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>

namespace kestrova {

namespace {

// The canvas rows held at once when the joined picture is written a band at a time.
constexpr std::size_t kBandBytes = std::size_t{32} << 20;
// Places with no piece named in a refusal; the rest are counted.
constexpr std::size_t kNamedPlaces = 5;

std::string SizeText(long long width, long long height) {
  return std::to_string(width) + " × " + std::to_string(height) + " pixels";
}

std::string PlaceText(const PixelRect& place) {
  return SizeText(place.width, place.height) + " at " + std::to_string(place.x) + ", " +
         std::to_string(place.y);
}

std::string Plural(std::size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> IdOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileId{status.st_dev, status.st_ino};
}

// A piece once its record is checked: where it goes, and its reader while it is open.
struct PlacedPiece {
  std::size_t index = 0;  // in the request, so later pieces win where they overlap
  std::string file;
  PixelRect place;
  int width = 0;  // the piece's own size, padding included
  int height = 0;
  std::unique_ptr<PictureReader> reader;
  int next_row = 0;  // the piece's next row the reader gives

  int Top() const { return place.y; }
  int Bottom() const { return place.y + place.height; }
};

// What every piece of one picture shares.
struct Picture {
  PieceRecord record;  // the first piece's: picture name, fingerprint and size
  std::string first_file;
  PictureInfo info;  // the first piece's layout and extras
};

bool SameLayout(const PictureInfo& a, const PictureInfo& b) {
  return a.layout.colour_type == b.layout.colour_type && a.layout.bit_depth == b.layout.bit_depth &&
         a.extras.palette == b.extras.palette && a.extras.transparency == b.extras.transparency;
}

bool SamePicture(const PieceRecord& a, const PieceRecord& b) {
  return a.picture == b.picture && a.fingerprint == b.fingerprint &&
         a.picture_width == b.picture_width && a.picture_height == b.picture_height;
}

std::string PictureText(const PieceRecord& record) {
  return record.picture + " (" + SizeText(record.picture_width, record.picture_height) +
         (record.fingerprint.empty() ? "" : ", fingerprint " + record.fingerprint) + ")";
}

// Why the place cannot be one of a width x height picture's; empty when it can.
std::string CheckPlace(const PixelRect& place, int width, int height) {
  if (place.width <= 0 || place.height <= 0) {
    return "its place has no pixels (" + SizeText(place.width, place.height) + ")";
  }
  if (place.x < 0 || place.y < 0 || static_cast<long long>(place.x) + place.width > width ||
      static_cast<long long>(place.y) + place.height > height) {
    return "its place (" + PlaceText(place) + ") lies outside the picture of " +
           SizeText(width, height);
  }
  return {};
}

// Why the record cannot describe a piece; empty when it can.
std::string CheckRecord(const PieceRecord& record) {
  if (record.picture_width <= 0 || record.picture_height <= 0) {
    return "its picture would have no pixels (" +
           SizeText(record.picture_width, record.picture_height) + ")";
  }
  if (const Failure failure = CheckPictureSize(static_cast<std::uint64_t>(record.picture_width),
                                               static_cast<std::uint64_t>(record.picture_height))) {
    return Describe(failure);
  }
  if (std::string failure = CheckPlace(record.place, record.picture_width, record.picture_height);
      !failure.empty()) {
    return failure;
  }
  if (record.piece_width < record.place.width || record.piece_height < record.place.height) {
    return "it would be " + SizeText(record.piece_width, record.piece_height) +
           ", smaller than its place of " + SizeText(record.place.width, record.place.height);
  }
  return {};
}

// The record that places the piece: the manifest's, checked against the piece's own when it has
// one, or the piece's own. Empty with `error` set when there is none or they disagree.
std::optional<PieceRecord> PlacingRecord(const JoinPiece& piece, const PictureInfo& info,
                                         std::string& error) {
  std::optional<PieceRecord> own;
  if (!info.piece_record.isEmpty()) {
    own = ReadPieceRecord(info.piece_record);
    if (!own) {
      error = "its record of its picture is damaged";
      return std::nullopt;
    }
  }
  if (!piece.listed) {
    if (!own) {
      error = "the piece does not record which picture it came from (join it with --manifest)";
    }
    return own;
  }
  PieceRecord listed = *piece.listed;
  if (own) {
    if (listed.fingerprint.empty()) {
      listed.fingerprint = own->fingerprint;
    }
    listed.blank_skipped = own->blank_skipped;
    if (own->picture_width != listed.picture_width ||
        own->picture_height != listed.picture_height || own->place != listed.place ||
        own->fingerprint != listed.fingerprint) {
      error = "the piece records " + PlaceText(own->place) + " of " + PictureText(*own) +
              ", the manifest " + PlaceText(listed.place) + " of " + PictureText(listed);
      return std::nullopt;
    }
    listed.picture = own->picture;
  }
  return listed;
}

// Opens the piece and checks that it still is what it was when it was looked at first.
std::string Open(PlacedPiece& piece, const PictureInfo& layout, const ReadOptions& read) {
  OpenedSource opened = OpenPicture(piece.file, read);
  if (!opened.reader) {
    return piece.file + ": " + opened.error;
  }
  const PictureInfo& info = opened.reader->info();
  if (info.width != piece.width || info.height != piece.height || !SameLayout(info, layout)) {
    return piece.file + ": the piece changed while it was being joined";
  }
  piece.reader = std::move(opened.reader);
  piece.next_row = 0;
  return {};
}

// Pieces open at once at most: half the descriptors the process may have, so a join of any number
// of pieces runs under a low `ulimit -n`.
std::size_t MaxOpenPieces() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 512;
  }
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 2, 1, 512);
}

// The parts of the width x height picture that no place covers, top to bottom; at most `limit`
// of them, with their number in `count`.
std::vector<PixelRect> Uncovered(std::vector<PixelRect> places, int width, int height,
                                 std::size_t& count) {
  std::vector<int> edges{0, height};
  for (const PixelRect& place : places) {
    edges.push_back(place.y);
    edges.push_back(place.y + place.height);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::sort(places.begin(), places.end(),
            [](const PixelRect& a, const PixelRect& b) { return a.y < b.y; });
  std::vector<PixelRect> found;
  std::vector<PixelRect> growing;  // gaps of the strip above, which this one may lengthen
  std::vector<const PixelRect*> active;
  std::size_t next = 0;
  count = 0;
  auto close = [&](const PixelRect& gap) {
    if (found.size() < kNamedPlaces) {
      found.push_back(gap);
    }
    ++count;
  };
  for (std::size_t e = 0; e + 1 < edges.size(); ++e) {
    const int top = edges[e];
    const int bottom = edges[e + 1];
    std::erase_if(active,
                  [top](const PixelRect* place) { return place->y + place->height <= top; });
    for (; next < places.size() && places[next].y <= top; ++next) {
      active.push_back(&places[next]);
    }
    std::vector<std::pair<int, int>> spans;
    for (const PixelRect* place : active) {
      spans.emplace_back(place->x, place->x + place->width);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<PixelRect> gaps;
    int x = 0;
    for (const auto& [from, to] : spans) {
      if (from > x) {
        gaps.push_back({x, top, from - x, bottom - top});
      }
      x = std::max(x, to);
    }
    if (x < width) {
      gaps.push_back({x, top, width - x, bottom - top});
    }
    std::vector<PixelRect> still;
    for (PixelRect& gap : gaps) {
      auto above = std::find_if(growing.begin(), growing.end(), [&](const PixelRect& g) {
        return g.x == gap.x && g.width == gap.width && g.y + g.height == top;
      });
      if (above != growing.end()) {
        gap.y = above->y;
        gap.height += above->height;
        growing.erase(above);
      }
      still.push_back(gap);
    }
    for (const PixelRect& gap : growing) {
      close(gap);
    }
    growing = std::move(still);
  }
  for (const PixelRect& gap : growing) {
    close(gap);
  }
  return found;
}

class Joiner {
 public:
  explicit Joiner(const JoinRequest& request) : request_(request) {
    // A piece held whole past the memory budget is held beside the output, on the disk the user
    // chose for it.
    const std::string folder = std::filesystem::path(request_.output).parent_path().string();
    read_.hold.spill_folder = folder.empty() ? "." : folder;
  }

  JoinResult Run() {
    JoinResult result;
    if (request_.pieces.empty()) {
      result.error = "no pieces";
      return result;
    }
    if (request_.pieces.size() > static_cast<std::size_t>(kMaxTilesPerPicture)) {
      result.error = "more than " + std::to_string(kMaxTilesPerPicture) + " pieces";
      return result;
    }
    if ((result.error = Inspect()).empty() && (result.error = CheckPlaces()).empty() &&
        (result.error = CheckOutput()).empty()) {
      result.error = Write();
    }
    if (result.error.empty()) {
      result.width = picture_.record.picture_width;
      result.height = picture_.record.picture_height;
    }
    return result;
  }

 private:
  // Opens each piece in turn, checks its record and keeps where it goes; nothing stays open.
  std::string Inspect() {
    for (std::size_t i = 0; i < request_.pieces.size(); ++i) {
      const JoinPiece& piece = request_.pieces[i];
      if (piece.may_be_missing && ::access(piece.file.c_str(), F_OK) != 0 && errno == ENOENT) {
        missing_.push_back(piece.file);
        continue;
      }
      OpenedSource opened = OpenPicture(piece.file);
      if (!opened.reader) {
        return piece.file + ": " + opened.error;
      }
      const PictureInfo& info = opened.reader->info();
      std::string error = piece.listed ? CheckRecord(*piece.listed) : std::string();
      if (!error.empty()) {
        return piece.file + ": " + error;
      }
      const std::optional<PieceRecord> record = PlacingRecord(piece, info, error);
      if (!record) {
        return piece.file + ": " + error;
      }
      if (error = CheckRecord(*record); !error.empty()) {
        return piece.file + ": " + error;
      }
      if (info.width != record->piece_width || info.height != record->piece_height) {
        return piece.file + ": the piece is " + SizeText(info.width, info.height) +
               ", its record says " + SizeText(record->piece_width, record->piece_height);
      }
      if (placed_.empty()) {
        picture_ = {*record, piece.file, info};
      } else if (!SamePicture(*record, picture_.record)) {
        return "pieces of different pictures: " + picture_.first_file + " is from " +
               PictureText(picture_.record) + ", " + piece.file + " from " + PictureText(*record);
      } else if (!SameLayout(info, picture_.info)) {
        return piece.file + ": its pixels are not held as those of " + picture_.first_file +
               " (colour type, bit depth or palette)";
      }
      blank_skipped_ = blank_skipped_ || record->blank_skipped;
      PlacedPiece placed;
      placed.index = i;
      placed.file = piece.file;
      placed.place = record->place;
      placed.width = info.width;
      placed.height = info.height;
      placed_.push_back(std::move(placed));
    }
    if (placed_.empty()) {
      return "none of the " + Plural(request_.pieces.size(), "piece", "pieces") +
             " exists: " + missing_.front();
    }
    return {};
  }

  // Why places have no piece, as far as the pieces tell: pixels at the right or bottom that no
  // piece reaches were left out by the grid; otherwise blank pieces skipped, or pieces deleted.
  std::string GapCause(const std::vector<PixelRect>& places, int width, int height) const {
    int right = 0;
    int bottom = 0;
    for (const PixelRect& place : places) {
      right = std::max(right, place.x + place.width);
      bottom = std::max(bottom, place.y + place.height);
    }
    if (right < width || bottom < height) {
      const QString left_out = LeftOutText(width - right, height - bottom);
      return QString(left_out.left(1).toLower() + left_out.mid(1).chopped(1)).toStdString() +
             ": a grid leaves them out unless the picture is split with --remainder keep, pad "
             "or spread; give --background COLOUR to fill them";
    }
    return blank_skipped_ ? "blank pieces were skipped when the picture was split: join with its "
                            "manifest, or give --background COLOUR to fill them"
                          : "give --background COLOUR to fill them";
  }

  // Every place once, inside the picture, and every pixel covered (or filled as asked).
  std::string CheckPlaces() {
    const int width = picture_.record.picture_width;
    const int height = picture_.record.picture_height;
    std::vector<PixelRect> places;
    std::map<std::tuple<int, int, int, int>, const std::string*> claimed;
    for (const PlacedPiece& piece : placed_) {
      const PixelRect& p = piece.place;
      const auto [at, fresh] =
          claimed.emplace(std::tuple(p.x, p.y, p.width, p.height), &piece.file);
      if (!fresh) {
        return *at->second + " and " + piece.file + " both claim the " + PlaceText(p);
      }
      places.push_back(p);
    }
    for (const BlankPlace& blank : request_.blanks) {
      if (std::string failure = CheckPlace(blank.place, width, height); !failure.empty()) {
        return "a piece skipped as blank: " + failure;
      }
      places.push_back(blank.place);
    }
    if (!missing_.empty() && !request_.background) {
      return Plural(missing_.size(), "piece is", "pieces are") + " missing (" + missing_.front() +
             (missing_.size() > 1 ? ", ...); give --background COLOUR to fill their places"
                                  : "); give --background COLOUR to fill its place");
    }
    std::size_t count = 0;
    const std::vector<PixelRect> gaps = Uncovered(places, width, height, count);
    if (count > 0 && !request_.background) {
      std::string text = Plural(count, "place has", "places have") + " no piece: ";
      for (std::size_t i = 0; i < gaps.size(); ++i) {
        text += (i > 0 ? "; " : "") + PlaceText(gaps[i]);
      }
      text += count > gaps.size() ? "; ..." : "";
      return text + " (" + GapCause(places, width, height) + ")";
    }
    return {};
  }

  // The output replaces none of the files it is made from.
  std::string CheckOutput() const {
    const std::optional<FileId> output = IdOf(request_.output);
    if (!output) {
      return {};
    }
    for (const PlacedPiece& piece : placed_) {
      if (IdOf(piece.file) == output) {
        return "-o " + request_.output + " is one of the pieces";
      }
    }
    for (const std::string& input : request_.inputs) {
      if (IdOf(input) == output) {
        return "-o " + request_.output + " is " + input + ", which the join reads";
      }
    }
    return {};
  }

  std::string Write() {
    const PictureInfo& info = picture_.info;
    const int width = picture_.record.picture_width;
    const int height = picture_.record.picture_height;
    pixel_bytes_ = static_cast<std::size_t>(info.layout.BytesPerPixel());
    row_bytes_ = static_cast<std::size_t>(width) * pixel_bytes_;
    const bool streamed = request_.encoding.format == PieceFormat::kPng;
    // JPEG and WebP are encoded from the whole picture, which must fit the memory budget.
    if (!streamed) {
      if (const Failure failure = CheckHeldBytes(row_bytes_ * static_cast<std::uint64_t>(height),
                                                 static_cast<std::uint64_t>(width),
                                                 static_cast<std::uint64_t>(height))) {
        return Describe(failure);
      }
    }
    const int band_rows = streamed
                              ? static_cast<int>(std::clamp<std::size_t>(
                                    kBandBytes / row_bytes_, 1, static_cast<std::size_t>(height)))
                              : height;
    int widest = 0;
    for (const PlacedPiece& piece : placed_) {
      widest = std::max(widest, piece.width);
    }
    background_ = BackgroundPixel(info.layout, info.extras, request_.background);
    for (const BlankPlace& blank : request_.blanks) {
      blank_pixels_.push_back(BackgroundPixel(info.layout, info.extras, blank.colour));
    }
    std::unique_ptr<PngFileWriter> writer;
    if (streamed) {
      const PngPixels format{
          nullptr, width, height, 0, info.layout.colour_type, info.layout.bit_depth};
      writer = std::make_unique<PngFileWriter>(
          QFile::decodeName(QByteArray::fromStdString(request_.output)), format,
          request_.encoding.compression, info.extras);
    }
    try {
      band_.resize(row_bytes_ * static_cast<std::size_t>(band_rows));
      piece_row_.resize(static_cast<std::size_t>(widest) * pixel_bytes_);
    } catch (const std::bad_alloc&) {
      return "out of memory";
    }
    std::vector<PlacedPiece*> by_top;
    for (PlacedPiece& piece : placed_) {
      by_top.push_back(&piece);
    }
    std::stable_sort(by_top.begin(), by_top.end(), [](const PlacedPiece* a, const PlacedPiece* b) {
      return a->Top() < b->Top();
    });
    std::vector<PlacedPiece*>& active = active_;
    std::size_t next = 0;
    for (int top = 0; top < height;) {
      int bottom = std::min(height, top + band_rows);
      for (; next < by_top.size() && by_top[next]->Top() <= top; ++next) {
        active.push_back(by_top[next]);
      }
      // A band ends where a piece ends, so most pieces are read within one band.
      for (const PlacedPiece* piece : active) {
        bottom = std::min(bottom, piece->Bottom());
      }
      for (; next < by_top.size() && by_top[next]->Top() < bottom; ++next) {
        active.push_back(by_top[next]);
      }
      std::sort(active.begin(), active.end(),
                [](const PlacedPiece* a, const PlacedPiece* b) { return a->index < b->index; });
      // A PNG is written band by band; JPEG and WebP are encoded once the whole picture is in.
      band_top_ = streamed ? top : 0;
      FillBand(top, bottom);
      for (PlacedPiece* piece : active) {
        if (std::string failure = CopyRows(*piece, top, bottom); !failure.empty()) {
          return failure;
        }
        if (piece->Bottom() <= bottom) {
          if (std::string failure = FinishPiece(*piece); !failure.empty()) {
            return failure;
          }
        }
      }
      std::erase_if(active,
                    [bottom](const PlacedPiece* piece) { return piece->Bottom() <= bottom; });
      if (writer) {
        for (int y = 0; y < bottom - top; ++y) {
          if (!writer->AddRow(band_.data() + static_cast<std::size_t>(y) * row_bytes_)) {
            break;
          }
        }
      }
      top = bottom;
    }
    if (writer) {
      const PngWriteResult written = writer->Finish();
      return written.ok ? std::string() : written.reason.toStdString();
    }
    const PixelRows rows{band_.data(), width, height, static_cast<std::ptrdiff_t>(row_bytes_)};
    return WritePieceFile(request_.output, rows, info.layout, info.extras, request_.encoding);
  }

  // Where picture row y is held.
  std::uint8_t* BandRow(int y) {
    return band_.data() + static_cast<std::size_t>(y - band_top_) * row_bytes_;
  }

  // The background, and the colours of the blank places, in rows [top, bottom).
  void FillBand(int top, int bottom) {
    const int width = picture_.record.picture_width;
    for (int y = top; y < bottom; ++y) {
      std::uint8_t* row = BandRow(y);
      for (int x = 0; x < width; ++x) {
        std::memcpy(row + x * pixel_bytes_, background_.data(), pixel_bytes_);
      }
    }
    for (std::size_t i = 0; i < request_.blanks.size(); ++i) {
      const PixelRect& place = request_.blanks[i].place;
      for (int y = std::max(top, place.y); y < std::min(bottom, place.y + place.height); ++y) {
        std::uint8_t* row = BandRow(y);
        for (int x = place.x; x < place.x + place.width; ++x) {
          std::memcpy(row + x * pixel_bytes_, blank_pixels_[i].data(), pixel_bytes_);
        }
      }
    }
  }

  bool ReadPieceRow(PlacedPiece& piece) {
    ++piece.next_row;
    return piece.reader->ReadRows(piece_row_.data(), 0, 1);
  }

  // Makes room for one more open piece: another open piece is closed, to be opened again and
  // read up to where it was when its turn comes.
  void CloseAnotherWhenFull(const PlacedPiece& piece) {
    if (open_count_ < max_open_) {
      return;
    }
    for (PlacedPiece* other : active_) {
      if (other != &piece && other->reader) {
        Close(*other);
        return;
      }
    }
  }

  void Close(PlacedPiece& piece) {
    if (piece.reader) {
      piece.reader.reset();
      --open_count_;
    }
  }

  // Copies the piece's rows that fall in picture rows [top, bottom) into the band.
  std::string CopyRows(PlacedPiece& piece, int top, int bottom) {
    if (!piece.reader) {
      CloseAnotherWhenFull(piece);
      if (std::string failure = Open(piece, picture_.info, read_); !failure.empty()) {
        return failure;
      }
      ++open_count_;
    }
    const int from = std::max(top, piece.Top()) - piece.Top();
    const int to = std::min(bottom, piece.Bottom()) - piece.Top();
    while (piece.next_row < from) {
      if (!ReadPieceRow(piece)) {
        return piece.file + ": " + piece.reader->error();
      }
    }
    const std::size_t columns = static_cast<std::size_t>(piece.place.width) * pixel_bytes_;
    for (int row = from; row < to; ++row) {
      if (!ReadPieceRow(piece)) {
        return piece.file + ": " + piece.reader->error();
      }
      std::memcpy(
          BandRow(piece.Top() + row) + static_cast<std::size_t>(piece.place.x) * pixel_bytes_,
          piece_row_.data(), columns);
    }
    return {};
  }

  // Reads the piece's padding rows and the end of its file, so damage there is noticed too.
  std::string FinishPiece(PlacedPiece& piece) {
    while (piece.next_row < piece.height) {
      if (!ReadPieceRow(piece)) {
        return piece.file + ": " + piece.reader->error();
      }
    }
    const bool finished = piece.reader->Finish();
    std::string failure = finished ? std::string() : piece.file + ": " + piece.reader->error();
    Close(piece);
    return failure;
  }

  const JoinRequest& request_;
  ReadOptions read_;
  Picture picture_;
  std::vector<PlacedPiece> placed_;
  std::vector<std::string> missing_;  // listed pieces whose files are gone
  bool blank_skipped_ = false;
  std::size_t pixel_bytes_ = 0;
  std::size_t row_bytes_ = 0;
  std::vector<std::uint8_t> background_;
  std::vector<std::vector<std::uint8_t>> blank_pixels_;
  std::vector<std::uint8_t> band_;
  int band_top_ = 0;  // the picture row band_ starts with
  std::vector<std::uint8_t> piece_row_;
  std::vector<PlacedPiece*> active_;  // the pieces of the band being written, in request order
  const std::size_t max_open_ = MaxOpenPieces();
  std::size_t open_count_ = 0;
};

}  // namespace

JoinResult JoinPieces(const JoinRequest& request) {
  try {
    return Joiner(request).Run();
  } catch (const std::bad_alloc&) {
    return {"out of memory", 0, 0};
  }
}

}  // namespace kestrova
