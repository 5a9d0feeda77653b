/*
 * The window's behaviour. Start-up applies the appearance, an optional pointer image, stored
 * settings and imaging. Each button handler runs numbered steps through an ErrorTrap, so a failed
 * step is reported and the handler goes on with the next. Busy state has two parts, run_state_ for
 * a split run and intakes_ for concurrent additions to the list. Every change to either goes
 * through ChangeBusy, so the widgets' pointers follow. Closing during a long operation only asks
 * it to stop, hides the window and refuses the close, and each long handler ends with
 * CloseIfStopped, which closes the window once the work has stopped.
 */
#include "form1.h"

#include "add_files.h"
#include "appearance.h"
#include "cursor_file.h"
#include "dialogs.h"
#include "error_trap.h"
#include "file_list_view.h"
#include "file_utils.h"
#include "folder_scan.h"
#include "maker.h"
#include "progress_bar.h"
#include "qt_dialogs.h"
#include "raised_error.h"
#include "sample_files.h"
#include "settings_store.h"
#include "split_inputs.h"
#include "split_run.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardPaths>

namespace kestrova {

namespace {

// Px turns this into (7000 + 7) / 15 = 467 pixels.
constexpr int kListColumnTwips = 7000;
constexpr char kBrowseFolderTitle[] = "Please select folder:";
// Long operations let the window repaint and take input through this one call.
void LetEventsThrough() {
  // Pumping events here lets a click or a close arrive mid-operation. That is why handlers guard
  // against re-entry and check the stop token.
  QCoreApplication::processEvents();
}

constexpr char kOpenSampleFolderQuestion[] =
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?";

}  // namespace

// Many accounts have no desktop folder, and the first split must not fail on the default: the
// home folder stands in for it.
QString DesktopFolderPath() {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (!desktop.isEmpty() && QFileInfo(desktop).isDir()) {
    // The result always ends with a slash, whichever folder is chosen.
    return desktop + u'/';
  }
  const QString home = QDir::homePath();
  return home.endsWith(u'/') ? home : home + u'/';
}

Form1::Form1(Form1Environment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
  // An injected Dialogs is used as given; otherwise the window creates and owns a QtDialogs.
  if (environment_.dialogs != nullptr) {
    dialogs_ = environment_.dialogs;
  } else {
    own_dialogs_ = std::make_unique<QtDialogs>(this);
    dialogs_ = own_dialogs_.get();
  }
  BuildControls();
}

Form1::~Form1() = default;

void Form1::Form_Load() {
  ErrorTrap trap(*dialogs_, TrapSite::kFormLoad);
  const QString& program_folder = environment_.program_folder;
  SettingsStore& settings = *environment_.settings;

  trap.Line(102, [&] { ApplyAppearance(*this, program_folder); });
  bool hand_exists = false;
  trap.Line(104, [&] { hand_exists = PathExists(program_folder + QStringLiteral("/HAND-M.CUR")); });
  // Without the file, custom_cursor_ stays empty and kCustom shows the arrow.
  if (hand_exists) {
    trap.Line(106, [&] {
      custom_cursor_ = LoadPointerFile(program_folder + QStringLiteral("/HAND-M.CUR"));
    });
  }
  trap.Line(108, [&] {
    setWindowTitle(QLatin1String(kProductName));
    setWindowIcon(ApplicationIcon());
    dialogs_->set_application_title(DeriveApplicationTitle(QLatin1String(kProductName)));
  });
  trap.Line(110, [&] {
    if (environment_.web_site_draw) {
      OpenWebSiteByChance(environment_.web_site_draw,
                          [this](const QString& address) { dialogs_->OpenAddress(address); });
    }
    if (settings.Read(QLatin1String(settings_key::kSnapshot)).isEmpty()) {
      SnapshotSampleFiles();
    }
  });
  trap.Line(126, [&] {
    if (settings.Read(QLatin1String(settings_key::kSnapshot)).isEmpty()) {
      SnapshotSampleFiles();
    }
  });
  trap.Line(128, [&] { list_view1_->setHeaderLabels({QStringLiteral("PNG Files")}); });
  trap.Line(130, [&] { list_view1_->setColumnWidth(0, Px(kListColumnTwips)); });
  trap.Line(132, [&] {
    const QString desktop = environment_.desktop_folder_path();
    // With no stored value, the output folder starts as the desktop, or as home when there is no
    // desktop.
    text3_->setText(settings.Read(QLatin1String(settings_key::kText3), desktop));
  });
  bool imaging_started = false;
  // A throw from start_imaging leaves imaging_started false, so it is reported like a refusal.
  // gdi_plus_failed_ later makes CheckSplitInputs refuse a run.
  trap.Line(134, [&] { imaging_started = environment_.start_imaging(); });
  if (imaging_started) {
    return;
  }
  trap.Line(136, [&] {
    dialogs_->ShowMessage(QStringLiteral("GDI+ Initialization Failed."));
    gdi_plus_failed_ = true;
  });
}

void Form1::closeEvent(QCloseEvent* event) {
  // Form_QueryUnload runs only on the first close. The later close from CloseIfStopped finds the
  // stop requested and skips the imaging shutdown.
  if (!stop_source_.stop_requested()) {
    Form_QueryUnload();
  }
  if (busy() != Busy::kIdle) {
    // The long operation notices at its next step and closes the window once it has stopped;
    // whatever it wrote so far is complete.
    stop_source_.request_stop();
    hide();
    event->ignore();
    return;
  }
  event->accept();
}

void Form1::CloseIfStopped() {
  if (busy() == Busy::kIdle && stop_source_.stop_requested()) {
    // close() re-enters closeEvent, which now finds the window idle and accepts.
    close();
    // The window was hidden when the close was asked for, and closing a hidden window does not
    // end the event loop by itself.
    QCoreApplication::quit();
  }
}

void Form1::Form_QueryUnload() {
  ErrorTrap trap(*dialogs_, TrapSite::kFormQueryUnload);
  trap.Line(100, [&] {
    if (environment_.shut_down_imaging) {
      environment_.shut_down_imaging();
    }
  });
}

void Form1::PushButton1_Click() {
  AddFiles();
  CloseIfStopped();
}

void Form1::AddFiles() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton1Click);
  // The intake holds the busy state until this function returns, including the early returns.
  const Intake intake(*this, Busy::kAddingFiles);
  OpenFilesRequest request;
  trap.Line(102, [&] { request.multiple_selection = true; });
  trap.Line(104, [&] { request.title = QLatin1String(kAddFilesTitle); });
  trap.Line(106, [&] {
    request.filter_description = QLatin1String(kAddFilesFilter);
    request.patterns = QStringList(QStringLiteral("*.png"));
  });
  QString result;
  bool too_many = false;
  trap.Line(108, [&] {
    try {
      result = dialogs_->OpenFiles(request);
    } catch (const RaisedError& failure) {
      too_many = failure.code() == failure_code::kDialogBufferTooSmall;
      if (!too_many) {
        throw;
      }
    }
  });
  if (too_many) {
    dialogs_->ShowMessage(QLatin1String(kTooManyFilesMessage));
    return;
  }
  if (result.isEmpty()) {
    return;
  }
  // A NUL in the result marks a multiple selection, which PathsFromOpenFilesResult splits into
  // paths. A single path is appended as it stands.
  if (!result.contains(QChar(u'\0'))) {
    trap.Line(118, [&] { list_view1_->AppendRow(result); });
    return;
  }
  QStringList paths;
  trap.Line(130, [&] { paths = PathsFromOpenFilesResult(result); });
  for (const QString& path : paths) {
    // Each path runs as its own line, so one failed append is reported and the rest still go in.
    trap.Line(132, [&] { list_view1_->AppendRow(path); });
  }
}

namespace {

// The window as the split run sees it.
class SplitRunWindowOf : public SplitRunWindow {
 public:
  SplitRunWindowOf(TextProgressBar& bar, std::function<void(Form1::Busy)> set_busy)
      : bar_(bar), set_busy_(std::move(set_busy)) {}
  ProgressBarView& Bar() override { return bar_; }
  // kRunWorking is what makes IsBusy true, so the hourglass shows only while the run works.
  void ShowHourglass() override { set_busy_(Form1::Busy::kRunWorking); }
  void RestorePointer() override { set_busy_(Form1::Busy::kRunEnding); }
  void ProcessEvents() override { LetEventsThrough(); }

 private:
  TextProgressBar& bar_;
  std::function<void(Form1::Busy)> set_busy_;
};

}  // namespace

void Form1::PushButton2_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton2Click);
  // Events pumped during a run can deliver a second click; it returns here without starting
  // another run.
  if (is_splitting()) {
    return;
  }
  trap.Line(102, [&] { SetRunState(Busy::kRunStarting); });
  std::optional<SplitRefusal> refusal;
  // checked is false when CheckSplitInputs threw. Then neither a refusal message nor a run
  // follows. A refusal carries the line it is reported under.
  const bool checked = trap.Line(104, [&] {
    refusal = CheckSplitInputs({list_view1_->RowCount(), IsFolder(text3_->text()),
                                txt_rows_->text(), txt_cols_->text(), gdi_plus_failed_});
  });
  if (refusal) {
    trap.Line(refusal->message_line, [&] { dialogs_->ShowMessage(refusal->message); });
  } else if (checked) {
    SplitRunInput input;
    input.row_count = [this] { return list_view1_->RowCount(); };
    input.row_text = [this](int row) { return list_view1_->RowText(row); };
    input.output_folder = [this] { return text3_->text(); };
    // A rows or columns text that GridCount cannot read counts as 1.
    trap.Line(122, [&] { input.rows = GridCount(txt_rows_->text()).value_or(1); });
    trap.Line(124, [&] { input.cols = GridCount(txt_cols_->text()).value_or(1); });
    SplitRunWindowOf window(*progress_bar1_, [this](Busy state) { SetRunState(state); });
    const SplitRunReport report = RunSplit(input, window, trap, stop_source_.get_token());
    // A run stopped by a close ends without its closing box.
    if (!stop_source_.stop_requested()) {
      trap.Line(190, [&] { dialogs_->ShowMessage(ClosingMessage(report)); });
    }
  }
  // The run always returns to idle, even after a refusal or failure.
  SetRunState(Busy::kIdle);
  CloseIfStopped();
}

void Form1::PushButton3_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton3Click);
  QString last_folder_dot;
  trap.Line(100, [&] {
    last_folder_dot = environment_.settings->Read(QLatin1String(settings_key::kLastFolderDot));
  });
  QString chosen;
  trap.Line(100, [&] {
    chosen = dialogs_->BrowseForFolder(QLatin1String(kBrowseFolderTitle), last_folder_dot);
  });
  if (chosen.isEmpty()) {
    return;
  }
  trap.Line(104, [&] {
    text3_->setText(chosen);
    environment_.settings->Write(QLatin1String(settings_key::kLastFolderDot), chosen);
  });
}

void Form1::PushButton5_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton5Click);
  trap.Line(100, [&] {
    // The list is not cleared while the hourglass shows.
    if (!IsBusy()) {
      list_view1_->ClearRows();
    }
  });
}

void Form1::PushButton6_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton6Click);
  trap.Line(100, [&] {
    // The intake lives inside the line, so the busy state ends before CloseIfStopped checks it.
    const Intake intake(*this, Busy::kAddingSamples);
    LoadSampleFiles();
  });
  CloseIfStopped();
}

void Form1::LoadSampleFiles() {
  SettingsStore& settings = *environment_.settings;
  std::optional<QString> snapshot;
  // A missing setting gives no snapshot, which SamplesToLoad can tell apart from a stored empty
  // one.
  if (settings.Contains(QLatin1String(settings_key::kSnapshot))) {
    snapshot = settings.Read(QLatin1String(settings_key::kSnapshot));
  }
  for (const QString& sample : SamplesToLoad(snapshot, list_view1_->RowTexts(), LetEventsThrough)) {
    list_view1_->AppendRow(sample);
  }
  if (dialogs_->AskYesNo(QLatin1String(kOpenSampleFolderQuestion)) == Dialogs::Answer::kYes) {
    dialogs_->OpenFolder(SampleFolder(environment_.program_folder) + u'/');
  }
}

void Form1::PushButton4_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton4Click);
  SettingsStore& settings = *environment_.settings;
  QString extension;
  // The extension is fixed. It is still stored and then used as the scan pattern "*.png".
  trap.Line(102, [&] { extension = QStringLiteral("png"); });
  trap.Line(104, [&] { settings.Write(QLatin1String(settings_key::kExtension), extension); });
  QString chosen;
  trap.Line(106, [&] {
    const QString last_folder = settings.Read(QLatin1String(settings_key::kLastFolder));
    chosen = dialogs_->BrowseForFolder(QLatin1String(kBrowseFolderTitle), last_folder);
  });
  // A cancelled folder dialog ends the handler before any busy state begins.
  if (chosen.isEmpty()) {
    return;
  }
  trap.Line(334, [&] { settings.Write(QLatin1String(settings_key::kLastFolder), chosen); });
  std::optional<Intake> intake;
  // The intake is created under a trap line; if that fails, the scan runs without the busy state.
  trap.Line(110, [&] { intake.emplace(*this, Busy::kAddingFolder); });
  const QStringList files = ScanTreeForFiles(
      chosen, QStringLiteral("*.") + extension, stop_source_.get_token(),
      [&](const ScanFailure& failure) { ReportScanFailure(failure, trap); }, LetEventsThrough);
  trap.Line(128, [&] { list_view1_->AppendRows(files); });
  trap.Line(132, [&] {
    hover_pointer_ = Pointer::kDefault;
    // Resetting here ends "Add All" before CloseIfStopped, rather than at the end of the function.
    intake.reset();
  });
  CloseIfStopped();
}

void Form1::ReportScanFailure(const ScanFailure& failure, ErrorTrap& intake_trap) {
  if (failure.step == ScanStep::kSubFolders) {
    // Sub-folder failures are reported as their own procedure; every other step reports under the
    // button's location, with the line the scan gives.
    ErrorTrap(*dialogs_, TrapSite::kGetSubDirectories2016).ReportAt(failure.line, failure.failure);
  } else {
    intake_trap.ReportAt(failure.line, failure.failure);
  }
}

void Form1::ListView1_OLEDragDrop(const QStringList& paths) {
  DropPaths(paths);
  CloseIfStopped();
}

void Form1::DropPaths(const QStringList& paths) {
  const Intake intake(*this, Busy::kDroppingFolder);
  for (const QString& path : paths) {
    // After a close, the remaining paths are skipped.
    if (stop_source_.stop_requested()) {
      break;
    }
    // An item that cannot be taken in (it vanished since the drag began) is left out.
    Silently([&] {
      list_view1_->AppendRows(DroppedItemRows(
          path, stop_source_.get_token(),
          [&](const ScanFailure& failure) {
            if (failure.step != ScanStep::kSubFolders) {
              // Any failure outside the sub-folder step aborts this path's scan. Silently swallows
              // it, so that path adds no rows and the next path goes on.
              throw failure.failure;
            }
            ErrorTrap(*dialogs_, TrapSite::kGetSubDirectories2016)
                .ReportAt(failure.line, failure.failure);
          },
          LetEventsThrough));
    });
  }
}

void Form1::Text3_Change(const QString& text) {
  GuardHandler(*dialogs_, QStringLiteral("Text3_Change"),
               [&] { environment_.settings->Write(QLatin1String(settings_key::kText3), text); });
}

void Form1::SnapshotSampleFiles() {
  environment_.settings->Write(QLatin1String(settings_key::kSnapshot),
                               ScrambledSampleList(environment_.program_folder, LetEventsThrough));
}

Form1::Pointer Form1::pointer() const {
  return IsBusy() ? Pointer::kHourglass : hover_pointer_;
}

// A run's state comes first, then "Add All", then the earliest intake. With intakes
// [kDroppingFolder, kAddingFolder] and no run, the result is kAddingFolder.
Form1::Busy Form1::busy() const {
  if (run_state_ != Busy::kIdle) {
    return run_state_;
  }
  if (intakes_.contains(Busy::kAddingFolder)) {
    return Busy::kAddingFolder;
  }
  return intakes_.isEmpty() ? Busy::kIdle : intakes_.first();
}

bool Form1::IsBusy() const {
  // Only a working run and "Add All" show the hourglass. A run starting or ending, drops, the file
  // dialog and the samples leave the pointer free.
  return run_state_ == Busy::kRunWorking || intakes_.contains(Busy::kAddingFolder);
}

bool Form1::is_splitting() const {
  return run_state_ != Busy::kIdle;
}

template <typename Change>
void Form1::ChangeBusy(Change&& change) {
  const Pointer before = pointer();
  std::forward<Change>(change)();
  // The widgets are updated only when the shown pointer actually changes.
  if (pointer() != before) {
    ApplyPointerToWidgets();
  }
}

void Form1::SetRunState(Busy state) {
  ChangeBusy([&] {
    run_state_ = state;
    if (state == Busy::kRunEnding) {
      // The pointer comes back as the arrow, whatever the controls asked for before the run.
      hover_pointer_ = Pointer::kDefault;
    }
  });
}

Form1::Intake::Intake(Form1& window, Busy kind) : window_(window), kind_(kind) {
  // Each intake adds its own entry, so overlapping intakes of one kind keep that kind busy until
  // the last one ends.
  window_.ChangeBusy([&] { window_.intakes_.append(kind_); });
}

Form1::Intake::~Intake() {
  // removeOne drops a single matching entry, leaving any other intake of the same kind in place.
  window_.ChangeBusy([&] { window_.intakes_.removeOne(kind_); });
}

void Form1::SetHoverPointer(Pointer pointer) {
  if (hover_pointer_ == pointer) {
    return;
  }
  hover_pointer_ = pointer;
  ApplyPointerToWidgets();
}

void Form1::ApplyPointerToWidgets() {
  std::optional<QCursor> shown;
  const Pointer current = pointer();
  // Without the pointer image, kCustom falls back to the arrow. kDefault leaves shown empty, so
  // each widget gets its own pointer.
  if (current == Pointer::kHourglass) {
    shown = QCursor(Qt::WaitCursor);
  } else if (current == Pointer::kCustom) {
    shown = custom_cursor_.value_or(QCursor(Qt::ArrowCursor));
  }
  for (auto it = natural_cursors_.cbegin(); it != natural_cursors_.cend(); ++it) {
    std::optional<QCursor> cursor = shown ? shown : it.value();
    // Outside the hourglass and the custom pointer, the list's viewport shows the list's drag
    // pointer instead of its own.
    if (!shown && it.key() == list_view1_->viewport()) {
      cursor = list_view1_->own_pointer();
    }
    if (cursor) {
      it.key()->setCursor(*cursor);
    } else {
      // Unsetting lets the widget inherit its parent's pointer.
      it.key()->unsetCursor();
    }
  }
}

void Form1::OnHover(QWidget* control) {
  // While the hourglass shows, hovering changes nothing. Over the progress bar, the previous
  // pointer stays.
  if (IsBusy() || control == progress_bar1_) {
    return;
  }
  const bool over_button = qobject_cast<QPushButton*>(control) != nullptr;
  SetHoverPointer(over_button ? Pointer::kCustom : Pointer::kDefault);
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
  // A move that a control leaves unhandled travels on to its parents; the control under the
  // pointer is found from the position, so every copy of the move names the same control.
  if (event->type() == QEvent::MouseMove) {
    OnHover(HoverControlAt(static_cast<QMouseEvent*>(event)->globalPosition().toPoint()));
  } else if (event->type() == QEvent::Enter) {
    OnHover(HoverControlAt(static_cast<QEnterEvent*>(event)->globalPosition().toPoint()));
  }
  // The base filter returns false here, so the event still reaches its control.
  return QWidget::eventFilter(watched, event);
}

QWidget* Form1::HoverControlAt(const QPoint& global_position) {
  QWidget* control = childAt(mapFromGlobal(global_position));
  // The walk stops at the first hover control or the progress bar. When neither is found, the
  // window itself is returned, which is not a button and so gets the default pointer.
  while (control != nullptr && control != progress_bar1_ && !hover_controls_.contains(control)) {
    control = control->parentWidget();
  }
  return control != nullptr ? control : this;
}

}  // namespace kestrova
