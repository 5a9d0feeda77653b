#include "split_command.h"

#include "child_messages.h"
#include "child_runner.h"
#include "completion_store.h"
#include "file_utils.h"
#include "input_identity.h"
#include "input_list.h"
#include "input_report.h"
#include "interrupt.h"
#include "manifest_writer.h"
#include "messages.h"
#include "picture_reader.h"
#include "picture_splitter.h"
#include "piece_names.h"
#include "piece_writer.h"
#include "plan_report.h"
#include "png_writer.h"
#include "progress_line.h"
#include "pyramid_job.h"
#include "resume_records.h"
#include "run_summary.h"
#include "shard.h"
#include "split_inputs.h"
#include "split_picture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

namespace kestrova {

namespace {

// What the first look at a picture found.
struct Probe {
  std::string failure;
  std::string kind;  // the failure's kind, when the picture could not be read
  int width = 0;
  int height = 0;
};

// The picture's rows as its reader gives them, telling the parent how far the reading has got.
class WatchedReader : public PictureReader {
 public:
  WatchedReader(PictureReader& reader, int out) : reader_(reader), out_(out) {
    info_ = reader.info();
  }

  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    if (!reader_.ReadRows(rows, stride, count)) {
      return Failed(reader_.failure());
    }
    read_ += count;
    const auto now = std::chrono::steady_clock::now();
    if (now - told_ >= kTellEvery && info_.height > 0) {
      told_ = now;
      kestrova::TellRowsRead(out_, static_cast<double>(read_) / info_.height);
    }
    return true;
  }

  bool Finish() override { return reader_.Finish() || Failed(reader_.failure()); }

 private:
  static constexpr auto kTellEvery = std::chrono::milliseconds(100);

  PictureReader& reader_;
  const int out_;
  long long read_ = 0;
  std::chrono::steady_clock::time_point told_;
};

class SplitCommand {
 public:
  SplitCommand(const SplitCommandOptions& options, const SplitHooks& hooks)
      : options_(options),
        hooks_(hooks),
        pyramid_(options),
        names_(options, pyramid_),
        started_(std::chrono::steady_clock::now()),
        records_(options, names_, pyramid_) {}

  int Run(std::istream& standard_input) {
    StopOnInterrupt();
    const InputList list = ExpandInputs(options_.inputs, standard_input);
    paths_ = options_.shard ? TakeShare(list.paths, *options_.shard) : list.paths;
    for (const std::string& error : list.errors) {
      std::fprintf(stderr, "kestrova-split: %s\n", OneLine(error).c_str());
    }
    list_failed_ = !list.errors.empty();
    if (!list.not_pictures.empty()) {
      TellLine(PassedOverLine(list.not_pictures));
    }
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    jobs_ = std::min<int>(options_.jobs > 0 ? options_.jobs : processors,
                          std::max<int>(1, static_cast<int>(paths_.size())));
    threads_per_job_ = std::max(1, processors / jobs_);
    const int code = SplitAll();
    return StopSignal() != 0 ? kExitSignal + StopSignal() : code;
  }

 private:
  int SplitAll() {
    if (std::string refused = names_.RefusedPyramidName(paths_); !refused.empty()) {
      std::fprintf(stderr, "kestrova-split: %s; nothing was written\n", OneLine(refused).c_str());
      return kExitUsage;
    }
    // With one picture whose pieces cannot share a name and nothing to print first, its own
    // process reads it once; otherwise every picture is looked at before anything is written.
    const bool look_first = paths_.size() > 1 || options_.dry_run || options_.via_jpeg ||
                            !names_.Template().NamesEveryPiece();
    if (look_first) {
      ProbeAll();
      if (StopSignal() != 0) {
        TellLine("stopped by " + StopSignalName(StopSignal()) + "; nothing was written");
        return kExitFailed;
      }
      if (std::string collision = FindCollision(); !collision.empty()) {
        std::fprintf(stderr, "kestrova-split: %s; nothing was written\n",
                     OneLine(collision).c_str());
        return kExitUsage;
      }
    }
    if (options_.dry_run) {
      return PrintPlans();
    }
    for (std::size_t i = 0; i < probes_.size(); ++i) {
      if (probes_[i].failure.empty()) {
        TellManyPieces(paths_[i], PlanFor(probes_[i].width, probes_[i].height));
      }
    }
    if (const FailureReason failure = MakeFolders(options_.output_folder)) {
      std::fprintf(stderr, "kestrova-split: -o %s\n", OneLine(failure.text).c_str());
      return kExitFailed;
    }
    if (!options_.manifest.empty()) {
      ManifestWriter::Opened opened = ManifestWriter::Open(options_.manifest);
      if (!opened.writer) {
        std::fprintf(stderr, "kestrova-split: %s\n", OneLine(opened.error).c_str());
        return kExitFailed;
      }
      manifest_ = std::move(opened.writer);
    }
    if (const int removed = RemoveStalePartFiles(options_.output_folder); removed > 0) {
      TellLine("removed " + Counted(removed, "partial file", "partial files").toStdString() +
               " a stopped run left in -o " + options_.output_folder);
    }
    return SplitInChildren(look_first);
  }

  // ---- planning ----

  TilePlan PlanFor(int width, int height) const {
    return PlanTiles(width, height, options_.request);
  }

  // The plan of the report's picture, with the pixels it leaves out in the report, or why there is
  // none as the report's reason.
  TilePlan PlanInto(InputReport& report) const {
    TilePlan plan = PlanFor(report.width, report.height);
    report.reason = plan.error;
    report.dropped_right = plan.dropped_right;
    report.dropped_bottom = plan.dropped_bottom;
    return plan;
  }

  // The first file two pieces of the run would both write, told for a person; empty if none.
  std::string FindCollision() const {
    std::vector<std::optional<TilePlan>> plans(paths_.size());
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (probes_[i].failure.empty()) {
        plans[i] = PlanFor(probes_[i].width, probes_[i].height);
      }
    }
    return names_.FindCollision(paths_, plans);
  }

  void ProbeAll() {
    probes_.assign(paths_.size(), {});
    RunInChildren(
        static_cast<int>(paths_.size()), jobs_,
        [this](int index, int out) { ProbeInChild(index, out); },
        [this](int index, const std::string& line) {
          Probe& probe = probes_[static_cast<std::size_t>(index)];
          const ChildMessage message = ReadChildMessage(line);
          if (message.kind == ChildMessage::Kind::kSize) {
            probe.width = message.width;
            probe.height = message.height;
          } else if (message.kind == ChildMessage::Kind::kFailureKind) {
            probe.kind = message.text;
          } else if (message.kind == ChildMessage::Kind::kFailure) {
            probe.failure = message.text;
          }
        },
        [this](int index, int status) {
          Probe& probe = probes_[static_cast<std::size_t>(index)];
          if (const std::string reason = ChildEndReason(status); !reason.empty()) {
            probe.failure = reason;
          } else if (probe.failure.empty() && probe.width <= 0) {
            probe.failure = "the picture could not be read";
          }
        });
  }

  void ProbeInChild(int index, int out) {
    const std::string& path = paths_[static_cast<std::size_t>(index)];
    if (hooks_.before_reading) {
      hooks_.before_reading(path);
    }
    const OpenedSource opened = OpenPicture(path);
    if (!opened.reader) {
      kestrova::TellFailureKind(out, KindName(opened.failure.kind));
      kestrova::TellFailure(out, OneLine(opened.error));
      return;
    }
    const PictureInfo& info = opened.reader->info();
    // The plan printed says what the run would refuse; only the picture's layout tells whether
    // its WebP tiles fit the memory budget.
    if (options_.dry_run && options_.pyramid) {
      const PyramidPlan plan = pyramid_.Plan(path, info.width, info.height);
      if (std::string over = plan.error.empty() ? PyramidOverMemoryBudget(plan, info) : "";
          !over.empty()) {
        kestrova::TellFailureKind(out, KindName(FailureKind::kOverMemoryBudget));
        kestrova::TellFailure(out, OneLine(over));
        return;
      }
    }
    kestrova::TellSize(out, info.width, info.height);
  }

  // ---- the plan printed ----

  int PrintPlans() {
    bool failed = list_failed_;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (options_.pyramid) {
        failed = !PrintPyramidPlan(i) || failed;
        continue;
      }
      InputReport report;
      report.input = paths_[i];
      report.status = InputReport::Status::kPlanned;
      TilePlan plan;
      if (probes_[i].failure.empty()) {
        plan = PlanFor(probes_[i].width, probes_[i].height);
        report.width = probes_[i].width;
        report.height = probes_[i].height;
        report.reason = plan.error;
      } else {
        report.reason = probes_[i].failure;
        report.kind = probes_[i].kind;
      }
      if (!report.reason.empty()) {
        report.status = InputReport::Status::kFailed;
        failed = true;
        TellFailure(report);
      } else {
        report.plan = &plan;
        TellManyPieces(report.input, plan);
      }
      if (options_.json) {
        PrintPlanJson(report, plan, names_.Namer(report.input, plan));
      } else if (report.status == InputReport::Status::kPlanned) {
        PrintPlanForPeople(report, plan, names_.Namer(report.input, plan));
      }
    }
    return failed ? kExitFailed : kExitDone;
  }

  // ---- pyramids ----

  // False when the input cannot be made a pyramid.
  bool PrintPyramidPlan(std::size_t i) {
    InputReport report;
    report.input = paths_[i];
    report.status = InputReport::Status::kPlanned;
    report.reason = probes_[i].failure;
    report.kind = probes_[i].kind;
    PyramidPlan plan;
    if (report.reason.empty()) {
      report.width = probes_[i].width;
      report.height = probes_[i].height;
      plan = pyramid_.Plan(paths_[i], report.width, report.height);
      report.reason = plan.error;
    }
    if (report.reason.empty()) {
      report.pyramid = pyramid_.Json(plan, nullptr);
    } else {
      report.status = InputReport::Status::kFailed;
    }
    if (options_.json) {
      std::printf("%s\n", JsonLine(InputJson(report)).c_str());
    } else if (!report.reason.empty()) {
      std::printf("%s: not split: %s\n", OneLine(report.input).c_str(),
                  OneLine(report.reason).c_str());
    } else {
      PrintPyramidPlanForPeople(report, plan, pyramid_.File(plan));
    }
    return report.reason.empty();
  }

  // Opens the input for its report, which has its size when it opens and the reason when not.
  std::unique_ptr<PictureReader> OpenInput(const std::string& path, InputReport& report) const {
    report.input = path;
    report.status = InputReport::Status::kFailed;
    if (hooks_.before_reading) {
      hooks_.before_reading(path);
    }
    // A picture held whole past the memory budget is held beside its pieces, on the disk the
    // user chose for them, rather than in a temporary folder that may be memory itself.
    ReadOptions read;
    read.hold.spill_folder = options_.output_folder;
    OpenedSource opened = OpenPicture(path, read);
    if (!opened.reader) {
      report.reason = opened.error;
      report.kind = KindName(opened.failure.kind);
      return nullptr;
    }
    report.width = opened.reader->info().width;
    report.height = opened.reader->info().height;
    return std::move(opened.reader);
  }

  // False, with the reason in the report, when the pieces cannot show --background exactly.
  bool BackgroundShows(const PixelLayout& layout, const PngExtras& extras,
                       InputReport& report) const {
    const std::string problem = BackgroundProblem(layout, extras, options_.background);
    if (!problem.empty()) {
      report.reason = "--background " + HexColour(*options_.background) + " " + problem;
    }
    return problem.empty();
  }

  InputReport BuildPyramidOf(std::size_t i, int out) {
    const std::string& path = paths_[i];
    InputReport report;
    const std::unique_ptr<PictureReader> opened = OpenInput(path, report);
    if (!opened) {
      return report;
    }
    if (!BackgroundShows(PyramidPixelLayout(opened->info()), opened->info().extras, report)) {
      return report;
    }
    WatchedReader reader(*opened, out);
    const PyramidPlan plan = pyramid_.Plan(path, report.width, report.height);
    if (!plan.error.empty()) {
      report.reason = plan.error;
      return report;
    }
    pyramid_.Build(
        reader, opened->info(), plan, threads_per_job_,
        [this, out] {
          kestrova::TellPieceDone(out);
          if (hooks_.after_tile) {
            hooks_.after_tile();
          }
        },
        report);
    return report;
  }

  // One line on standard error for an input that was not split, the same in a run and a plan.
  void TellFailure(const InputReport& report) const {
    if (options_.json) {
      return;
    }
    if (progress_ != nullptr) {
      progress_->Clear();
    }
    std::fprintf(stderr, "kestrova-split: %s: %s\n", OneLine(report.input).c_str(),
                 OneLine(report.reason).c_str());
  }

  // A line on standard error before a picture of very many pieces is cut or planned.
  void TellManyPieces(const std::string& input, const TilePlan& plan) const {
    if (plan.TileCount() > kManyTilesPerPicture) {
      TellLine(ManyPiecesText(input, plan.TileCount()));
    }
  }

  // The one pyramid's file to open (its metadata or zip) when the run made exactly one.
  std::string PyramidToOpen() const {
    if (!options_.pyramid || reports_.size() != 1 || !reports_[0] ||
        reports_[0]->status != InputReport::Status::kOk) {
      return {};
    }
    return reports_[0]->pyramid.value("file").toString().toStdString();
  }

  // What a folder walk passed over, named (the first few) so the user can tell a picture Kestrova
  // does not know from a file that is no picture.
  static std::string PassedOverLine(const std::vector<std::string>& files) {
    constexpr std::size_t kNamed = 3;
    std::string line =
        Counted(static_cast<long long>(files.size()), "file", "files").toStdString() +
        (files.size() == 1 ? " was not a picture and was passed over: "
                           : " were not pictures and were passed over: ");
    for (std::size_t i = 0; i < std::min(files.size(), kNamed); ++i) {
      line += (i > 0 ? ", " : "") + files[i];
    }
    if (files.size() > kNamed) {
      line += " and " + std::to_string(files.size() - kNamed) + " more";
    }
    return line;
  }

  void TellLine(const std::string& line) const {
    if (progress_ != nullptr) {
      progress_->Clear();
    }
    std::fprintf(stderr, "kestrova-split: %s\n", OneLine(line).c_str());
  }

  // ---- splitting ----

  int SplitInChildren(bool looked_first) {
    reports_.assign(paths_.size(), std::nullopt);
    ProgressLine progress(stderr, !options_.quiet, static_cast<long long>(paths_.size()),
                          "pictures", "split");
    progress_ = &progress;
    std::vector<int> to_split;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (looked_first && !probes_[i].failure.empty()) {
        InputReport report;
        report.input = paths_[i];
        report.status = InputReport::Status::kFailed;
        report.reason = probes_[i].failure;
        report.kind = probes_[i].kind;
        Finished(i, std::move(report));
      } else {
        to_split.push_back(static_cast<int>(i));
      }
    }
    std::vector<long long> pieces_told(paths_.size(), 0);
    RunInChildren(
        static_cast<int>(to_split.size()), jobs_,
        [&](int k, int out) { SplitInChild(static_cast<std::size_t>(to_split[k]), out); },
        [&](int k, const std::string& line) {
          const std::size_t i = static_cast<std::size_t>(to_split[k]);
          const ChildMessage message = ReadChildMessage(line);
          if (message.kind == ChildMessage::Kind::kPieceDone) {
            ++pieces_told[i];
            progress.PieceDone();
          } else if (message.kind == ChildMessage::Kind::kRowsRead) {
            progress.ItemPart(static_cast<long long>(i), message.fraction);
          } else if (message.kind == ChildMessage::Kind::kWarning) {
            TellLine(message.text);
          } else if (message.kind == ChildMessage::Kind::kReport) {
            InputReport report;
            const QJsonObject object =
                QJsonDocument::fromJson(QByteArray::fromStdString(message.text)).object();
            if (ReadInputJson(object, report)) {
              Finished(i, std::move(report));
            }
          }
        },
        [&](int k, int status) {
          const std::size_t i = static_cast<std::size_t>(to_split[k]);
          if (reports_[i]) {
            return;
          }
          InputReport report;
          report.input = paths_[i];
          report.status = InputReport::Status::kFailed;
          report.reason = ChildEndReason(status);
          if (report.reason.empty()) {
            report.reason = "ended without a report";
          }
          // The pieces it finished before it was stopped are whole on disk and stay.
          if (!options_.pyramid) {
            unreported_pieces_ += pieces_told[i];
          }
          Finished(i, std::move(report));
        });
    progress.Finish();
    progress_ = nullptr;
    return Summarise();
  }

  void SplitInChild(std::size_t i, int out) {
    const std::string& path = paths_[i];
    if (options_.resume) {
      if (const std::optional<InputReport> earlier = SplitEarlier(i)) {
        kestrova::TellReport(out, JsonLine(InputJson(*earlier)));
        return;
      }
    }
    // What the input is before it is read: a change while it is split shows at the next resume.
    // Only a run of a batch records it, as hashing the input costs a read of it.
    const IdentityResult identity = records_.Kept() ? IdentifyInput(path) : IdentityResult{};
    // The old record goes before any piece is written again, so it never speaks for pieces that
    // were not all written under it.
    if (const std::string failure = records_.Discard(path); !failure.empty()) {
      InputReport report;
      report.input = path;
      report.status = InputReport::Status::kFailed;
      report.reason = failure;
      kestrova::TellReport(out, JsonLine(InputJson(report)));
      return;
    }
    InputReport report = options_.via_jpeg  ? CutWindowPieces(i, out)
                         : options_.pyramid ? BuildPyramidOf(i, out)
                                            : SplitExactly(i, out);
    if (report.status == InputReport::Status::kOk && identity.identity) {
      records_.Record(report, *identity.identity);
    }
    kestrova::TellReport(out, JsonLine(InputJson(report)));
  }

  // The report of the earlier run that split the input whole, when --resume may skip it.
  std::optional<InputReport> SplitEarlier(std::size_t i) const {
    const std::string& path = paths_[i];
    if (!probes_.empty()) {
      return records_.DoneEarlier(path, probes_[i].width, probes_[i].height);
    }
    const OpenedSource opened = OpenPicture(path);
    return opened.reader ? records_.DoneEarlier(path, opened.reader->info().width,
                                                opened.reader->info().height)
                         : std::nullopt;
  }

  InputReport SplitExactly(std::size_t i, int out) {
    const std::string& path = paths_[i];
    InputReport report;
    const std::unique_ptr<PictureReader> opened = OpenInput(path, report);
    if (!opened) {
      return report;
    }
    if (!BackgroundShows(opened->info().layout, opened->info().extras, report)) {
      return report;
    }
    WatchedReader reader(*opened, out);
    const TilePlan plan = PlanInto(report);
    if (!plan.ok()) {
      return report;
    }
    if (plan.TileCount() > kManyTilesPerPicture && probes_.empty()) {
      kestrova::TellWarning(out, ManyPiecesText(path, plan.TileCount()));
    }
    SplitSettings settings;
    settings.encoding.format = names_.Template().format();
    settings.encoding.quality = options_.quality;
    if (options_.small_pieces) {
      settings.encoding.compression = SmallPngCompression();
    }
    if (options_.background && options_.background->a > 0) {
      settings.encoding.matte = *options_.background;
    }
    settings.background = options_.background;
    settings.skip_blank = options_.skip_blank;
    settings.threads = threads_per_job_;
    report.fingerprint = ContentFingerprint(path);
    settings.record = PieceRecord{};
    settings.record->picture = path.substr(path.rfind('/') + 1);
    settings.record->fingerprint = report.fingerprint;
    PieceNamer namer = names_.Namer(path, plan);
    std::unique_ptr<ZipSink> zip;
    if (options_.zip_container) {
      zip = std::make_unique<ZipSink>(names_.ZipFile(path));
      if (zip->error()) {
        report.FailWith(zip->error());
        return report;
      }
      settings.sink = zip.get();
      report.container = names_.ZipFile(path);
      namer = [this, namer](long long j) { return names_.RelativeToOutput(namer(j)); };
    }
    SplitOutcome outcome =
        SplitPicture(reader, plan, namer, settings, [out](const PieceOutcome& piece) {
          if (piece.status == PieceStatus::kWritten) {
            kestrova::TellPieceDone(out);
          }
        });
    const bool zip_dropped = zip != nullptr && !FinishZip(*zip, outcome);
    FailureReason first_piece_failure;
    for (const PieceOutcome& piece : outcome.pieces) {
      if (piece.status == PieceStatus::kWritten) {
        report.pieces.push_back(piece);
      } else if (piece.status == PieceStatus::kSkipped) {
        report.skipped.push_back(piece);
      } else if (!first_piece_failure) {
        // Said with the piece's file, as a pyramid says its tile's.
        first_piece_failure = {piece.failure.kind, piece.file + ": " + piece.failure.text};
      }
    }
    if (zip_dropped) {
      report.pieces.clear();  // they went with the zip
    }
    if (outcome.failure) {
      report.FailWith(outcome.failure);
    } else if (outcome.failed > 0) {
      report.FailWith({first_piece_failure.kind,
                       NotWrittenText(outcome.failed, plan.TileCount(), "pieces",
                                      QString::fromStdString(first_piece_failure.text))
                           .toStdString()});
    } else {
      report.status = InputReport::Status::kOk;
    }
    return report;
  }

  // Completes the zip when every piece is in it; otherwise it is dropped, and the pieces written
  // into it are gone with it.
  // False when it is not kept.
  static bool FinishZip(ZipSink& zip, SplitOutcome& outcome) {
    if (outcome.Complete()) {
      outcome.failure = zip.Finish();
    }
    return outcome.Complete();
  }

  // The window's pieces: the window's split of the picture, converted now that its turn came, in
  // a run folder of its own.
  InputReport CutWindowPieces(std::size_t i, int out) {
    InputReport report;
    report.input = paths_[i];
    report.status = InputReport::Status::kFailed;
    report.width = probes_[i].width;
    report.height = probes_[i].height;
    const TilePlan plan = PlanInto(report);
    if (!plan.ok()) {
      return report;
    }
    const PieceNamer file = names_.Namer(paths_[i], plan);
    std::vector<bool> written(static_cast<std::size_t>(plan.TileCount()), false);
    SplitOptions split_options;
    split_options.writer_threads = threads_per_job_ > 1 ? threads_per_job_ : 0;
    split_options.piece_path = [&](long long j) {
      // The converted picture has the size the first look found; a piece beyond it has no name
      // and fails.
      return j < plan.TileCount() ? QFile::decodeName(QByteArray::fromStdString(file(j)))
                                  : QString();
    };
    const SplitResult split = SplitPicture(
        QFile::decodeName(QByteArray::fromStdString(paths_[i])), options_.request.rows,
        options_.request.cols, QFile::decodeName(QByteArray::fromStdString(options_.output_folder)),
        split_options, {}, [&](const SplitProgress& progress) {
          if (progress.stage != SplitProgress::Stage::kCutting) {
            return;
          }
          const auto index = static_cast<std::size_t>(progress.pieces_done - 1);
          if (index < written.size()) {
            written[index] = progress.piece_written;
          }
          if (progress.piece_written) {
            kestrova::TellPieceDone(out);
          }
        });
    for (long long j = 0; j < plan.TileCount(); ++j) {
      if (written[static_cast<std::size_t>(j)]) {
        report.pieces.push_back({file(j), plan.Tile(j), PieceStatus::kWritten, {}, {}});
      }
    }
    if (split.failure.IsFailure()) {
      report.reason = split.failure.Reason().toStdString();
    } else {
      report.status = InputReport::Status::kOk;
    }
    return report;
  }

  // Reports in input order as soon as every earlier input is reported too.
  void Finished(std::size_t i, InputReport report) {
    const bool ok = report.status == InputReport::Status::kOk;
    // Once the run is asked to stop, the summary tells what was left.
    if (!ok && StopSignal() == 0) {
      TellFailure(report);
    }
    if (ok && !options_.json && !options_.quiet &&
        (report.dropped_right > 0 || report.dropped_bottom > 0)) {
      TellLine(report.input + ": " + DroppedText(report.dropped_right, report.dropped_bottom));
    }
    if (progress_ != nullptr) {
      progress_->ItemDone(static_cast<long long>(i), ok);
    }
    // In the order the inputs end, each line as soon as it is known.
    if (manifest_ && manifest_error_.empty()) {
      manifest_error_ = manifest_->Append(JsonLine(InputJson(FromManifestFolder(report))));
    }
    reports_[i] = std::move(report);
    for (; printed_ < reports_.size() && reports_[printed_]; ++printed_) {
      if (options_.json) {
        std::printf("%s\n", JsonLine(InputJson(*reports_[printed_])).c_str());
        std::fflush(stdout);
      }
    }
  }

  // kestrova-join takes a manifest's relative piece names from the manifest's folder.
  InputReport FromManifestFolder(InputReport report) const {
    const QDir folder = QFileInfo(QFile::decodeName(options_.manifest.c_str())).absoluteDir();
    for (std::vector<PieceOutcome>* pieces : {&report.pieces, &report.skipped}) {
      for (PieceOutcome& piece : *pieces) {
        if (!piece.file.empty() && piece.file.front() != '/') {
          piece.file = QFile::encodeName(folder.relativeFilePath(QDir::current().absoluteFilePath(
                                             QFile::decodeName(piece.file.c_str()))))
                           .toStdString();
        }
      }
    }
    return report;
  }

  int Summarise() {
    RunSummary summary = CountReports(reports_, unreported_pieces_);
    if (manifest_ && manifest_error_.empty()) {
      manifest_error_ = manifest_->Close();
    }
    if (!manifest_error_.empty()) {
      std::fprintf(stderr, "kestrova-split: %s\n", OneLine(manifest_error_).c_str());
    }
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    summary.stopped = StopSignal() != 0;
    if (options_.json) {
      std::printf("%s\n", JsonLine(SummaryJson(summary)).c_str());
    } else if (!options_.quiet || summary.stopped) {
      SummaryWords words;
      words.tiles = options_.pyramid.has_value();
      words.at_least = unreported_pieces_ > 0;
      words.open = PyramidToOpen();
      words.stopped_by = StopSignalName(StopSignal());
      words.records_completion = records_.Kept();
      const std::string line = SummaryLine(summary, words);
      std::fprintf(stderr, "kestrova-split: %s\n", line.c_str());
    }
    return summary.failed > 0 || list_failed_ || !manifest_error_.empty() ? kExitFailed : kExitDone;
  }

  const SplitCommandOptions& options_;
  const SplitHooks& hooks_;
  const PyramidJob pyramid_;
  const PieceNames names_;
  const std::chrono::steady_clock::time_point started_;
  std::vector<std::string> paths_;
  bool list_failed_ = false;
  // Pieces written whole by pictures that were stopped before they could report.
  long long unreported_pieces_ = 0;
  int jobs_ = 1;
  int threads_per_job_ = 1;
  std::vector<Probe> probes_;
  std::vector<std::optional<InputReport>> reports_;
  std::size_t printed_ = 0;
  ProgressLine* progress_ = nullptr;
  const ResumeRecords records_;
  std::unique_ptr<ManifestWriter> manifest_;
  std::string manifest_error_;  // the first failure to write the manifest
};

}  // namespace

int RunSplitCommand(const SplitCommandOptions& options, std::istream& standard_input,
                    const SplitHooks& hooks) {
  return SplitCommand(options, hooks).Run(standard_input);
}

}  // namespace kestrova
