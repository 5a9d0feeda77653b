#include "form1.h"

#include "add_files.h"
#include "appearance.h"
#include "cursor_file.h"
#include "dialogs.h"
#include "error_trap.h"
#include "events.h"
#include "file_list_view.h"
#include "file_utils.h"
#include "folder_scan.h"
#include "maker.h"
#include "progress_bar.h"
#include "qt_dialogs.h"
#include "sample_files.h"
#include "settings_store.h"
#include "split_inputs.h"
#include "split_run.h"

#include <QCloseEvent>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardPaths>

namespace kestrova {

namespace {

constexpr int kListColumnTwips = 7000;
constexpr char kBrowseFolderTitle[] = "Please select folder:";
constexpr char kOpenSampleFolderQuestion[] =
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?";

}  // namespace

QString DesktopFolderPath() {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (desktop.isEmpty()) {
    RaisePathNotFound();
  }
  return desktop + u'/';
}

Form1::Form1(Form1Environment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)) {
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
    text3_->setText(settings.Read(QLatin1String(settings_key::kText3), desktop));
  });
  bool imaging_started = false;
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
  if (!ShutdownRequested()) {
    Form_QueryUnload();
  }
  if (is_splitting_ || scanning_) {
    // The long operation notices at its next step and closes the window once it has stopped;
    // whatever it wrote so far is complete.
    RequestShutdown();
    hide();
    event->ignore();
    return;
  }
  event->accept();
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
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton1Click);
  OpenFilesRequest request;
  trap.Mark(100);  // The dialog opens with no file name.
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
    } catch (const Failure& failure) {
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
  trap.Mark(110);
  if (result.isEmpty()) {
    return;
  }
  trap.Mark(114);
  if (!result.contains(QChar(u'\0'))) {
    trap.Line(118, [&] { list_view1_->AppendRow(result); });
    return;
  }
  QStringList paths;
  trap.Line(130, [&] { paths = PathsFromOpenFilesResult(result); });
  for (const QString& path : paths) {
    trap.Line(132, [&] { list_view1_->AppendRow(path); });
  }
}

namespace {

// The window as the split run sees it.
class SplitRunWindowOf : public SplitRunWindow {
 public:
  SplitRunWindowOf(TextProgressBar& bar, std::function<void(Form1::Pointer)> set_pointer)
      : bar_(bar), set_pointer_(std::move(set_pointer)) {}
  ProgressBarView& Bar() override { return bar_; }
  void ShowHourglass() override { set_pointer_(Form1::Pointer::kHourglass); }
  void RestorePointer() override { set_pointer_(Form1::Pointer::kDefault); }

 private:
  TextProgressBar& bar_;
  std::function<void(Form1::Pointer)> set_pointer_;
};

}  // namespace

void Form1::PushButton2_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton2Click);
  trap.Mark(100);
  if (is_splitting_) {
    return;
  }
  trap.Line(102, [&] { is_splitting_ = true; });
  std::optional<SplitRefusal> refusal;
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
    trap.Line(122, [&] { input.rows = GridCount(txt_rows_->text()).value_or(1); });
    trap.Line(124, [&] { input.cols = GridCount(txt_cols_->text()).value_or(1); });
    SplitRunWindowOf window(*progress_bar1_, [this](Pointer pointer) { SetPointer(pointer); });
    const SplitRunReport report = RunSplit(input, window, trap);
    if (!ShutdownRequested()) {
      trap.Line(190, [&] { dialogs_->ShowMessage(ClosingMessage(report)); });
    }
  }
  trap.Mark(202);
  is_splitting_ = false;
  if (ShutdownRequested()) {
    close();
  }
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
  trap.Mark(102);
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
    if (!IsBusy()) {
      list_view1_->ClearRows();
    }
  });
}

void Form1::PushButton6_Click() {
  ErrorTrap trap(*dialogs_, TrapSite::kPushButton6Click);
  trap.Line(100, [&] { LoadSampleFiles(); });
}

void Form1::LoadSampleFiles() {
  SettingsStore& settings = *environment_.settings;
  std::optional<QString> snapshot;
  if (settings.Contains(QLatin1String(settings_key::kSnapshot))) {
    snapshot = settings.Read(QLatin1String(settings_key::kSnapshot));
  }
  for (const QString& sample : SamplesToLoad(snapshot, list_view1_->RowTexts())) {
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
  trap.Line(102, [&] { extension = QStringLiteral("png"); });
  trap.Line(104, [&] { settings.Write(QLatin1String(settings_key::kExtension), extension); });
  QString chosen;
  trap.Line(106, [&] {
    const QString last_folder = settings.Read(QLatin1String(settings_key::kLastFolder));
    chosen = dialogs_->BrowseForFolder(QLatin1String(kBrowseFolderTitle), last_folder);
  });
  trap.Mark(108);
  if (chosen.isEmpty()) {
    return;
  }
  trap.Mark(333);
  trap.Line(334, [&] { settings.Write(QLatin1String(settings_key::kLastFolder), chosen); });
  trap.Line(110, [&] {
    scanning_ = true;
    SetPointer(Pointer::kHourglass);
  });
  const QStringList files =
      ScanTreeForFiles(chosen, QStringLiteral("*.") + extension, *dialogs_, &trap);
  trap.Line(128, [&] { list_view1_->AppendRows(files); });
  trap.Line(132, [&] { SetPointer(Pointer::kDefault); });
  scanning_ = false;
  if (ShutdownRequested()) {
    close();
  }
}

void Form1::ListView1_OLEDragDrop(const QStringList& paths) {
  for (const QString& path : paths) {
    // An item that cannot be taken in (it vanished since the drag began) is left out.
    Silently([&] { list_view1_->AppendRows(DroppedItemRows(path, *dialogs_)); });
  }
}

void Form1::Text3_Change(const QString& text) {
  GuardHandler(*dialogs_, QStringLiteral("Text3_Change"),
               [&] { environment_.settings->Write(QLatin1String(settings_key::kText3), text); });
}

void Form1::SnapshotSampleFiles() {
  environment_.settings->Write(QLatin1String(settings_key::kSnapshot),
                               ScrambledSampleList(environment_.program_folder));
}

void Form1::SetPointer(Pointer pointer) {
  if (pointer_ == pointer) {
    return;
  }
  pointer_ = pointer;
  ApplyPointerToWidgets();
}

void Form1::ApplyPointerToWidgets() {
  std::optional<QCursor> shown;
  if (pointer_ == Pointer::kHourglass) {
    shown = QCursor(Qt::WaitCursor);
  } else if (pointer_ == Pointer::kCustom) {
    shown = custom_cursor_.value_or(QCursor(Qt::ArrowCursor));
  }
  for (auto it = natural_cursors_.cbegin(); it != natural_cursors_.cend(); ++it) {
    std::optional<QCursor> cursor = shown ? shown : it.value();
    if (!shown && it.key() == list_view1_->viewport()) {
      cursor = list_view1_->own_pointer();
    }
    if (cursor) {
      it.key()->setCursor(*cursor);
    } else {
      it.key()->unsetCursor();
    }
  }
}

void Form1::OnHover(QWidget* control) {
  if (IsBusy() || control == progress_bar1_) {
    return;
  }
  const bool over_button = qobject_cast<QPushButton*>(control) != nullptr;
  SetPointer(over_button ? Pointer::kCustom : Pointer::kDefault);
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
  // A move that a control leaves unhandled travels on to its parents; the control under the
  // pointer is found from the position, so every copy of the move names the same control.
  if (event->type() == QEvent::MouseMove) {
    OnHover(HoverControlAt(static_cast<QMouseEvent*>(event)->globalPosition().toPoint()));
  } else if (event->type() == QEvent::Enter) {
    OnHover(HoverControlAt(static_cast<QEnterEvent*>(event)->globalPosition().toPoint()));
  }
  return QWidget::eventFilter(watched, event);
}

QWidget* Form1::HoverControlAt(const QPoint& global_position) {
  QWidget* control = childAt(mapFromGlobal(global_position));
  while (control != nullptr && control != progress_bar1_ && !hover_controls_.contains(control)) {
    control = control->parentWidget();
  }
  return control != nullptr ? control : this;
}

}  // namespace kestrova
