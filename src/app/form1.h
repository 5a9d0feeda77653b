#pragma once

#include "form1_environment.h"

#include <QCursor>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <stop_token>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrova {

class Dialogs;
class ErrorTrap;
class FileListView;
struct ScanFailure;
class TextProgressBar;

// The one window of the program. It owns the controls and the window state; each handler runs
// its numbered lines through the error trap and hands the work to the subsystem that owns it.
class Form1 : public QWidget {
  Q_OBJECT

 public:
  // The window's mouse pointer: the hourglass while it is busy, else the one its controls ask
  // for.
  enum class Pointer { kDefault, kHourglass, kCustom };

  // What the window is doing, the one source of "busy". A run is checking its inputs, then works
  // under the hourglass, then closes with its box; "Add All" scans under the hourglass; a dropped
  // folder is scanned without it.
  enum class Busy { kIdle, kRunStarting, kRunWorking, kRunEnding, kAddingFolder, kDroppingFolder };

  explicit Form1(Form1Environment environment, QWidget* parent = nullptr);
  ~Form1() override;

  // Start-up, run once before the window first shows.
  void Form_Load();
  // Puts the paths the program was started with in the list, the way a drop of them would.
  void OpenPaths(const QStringList& paths) { ListView1_OLEDragDrop(paths); }

  Dialogs& dialogs() { return *dialogs_; }
  Pointer pointer() const;
  Busy busy() const { return busy_; }
  // The hourglass shows: the list's editing and the hover pointers stay idle.
  bool IsBusy() const;
  bool gdi_plus_failed() const { return gdi_plus_failed_; }
  bool is_splitting() const;
  bool has_custom_pointer_image() const { return custom_cursor_.has_value(); }
  FileListView& file_list() { return *list_view1_; }

  // Twips as the window's layout gives them, in pixels at 96 dots per inch.
  static constexpr int Px(int twips) { return (twips + 7) / 15; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void SetTabOrder();
  void Form_QueryUnload();
  void SetHoverPointer(Pointer pointer);
  // Moves from one busy state to the next; the widgets' pointers follow.
  void SetBusy(Busy busy);
  // Enters a long intake: from idle only, so one started during a run leaves the run's state as
  // it found it. True when it entered (and must leave with LeaveIntake).
  bool EnterIntake(Busy busy);
  void LeaveIntake(bool entered);
  // Ends the program once the long operation that a close interrupted has stopped.
  void CloseIfStopped();
  void ApplyPointerToWidgets();
  void OnHover(QWidget* control);
  QWidget* HoverControlAt(const QPoint& global_position);

  void SnapshotSampleFiles();
  void LoadSampleFiles();

  // Handlers of the controls.
  void PushButton1_Click();
  void PushButton2_Click();
  void PushButton3_Click();
  void PushButton4_Click();
  void PushButton5_Click();
  void PushButton6_Click();
  void Text3_Change(const QString& text);
  void ListView1_OLEDragDrop(const QStringList& paths);
  // Shows a failure the folder scan went on after, as the procedure it belongs to reports it.
  void ReportScanFailure(const ScanFailure& failure, ErrorTrap& intake_trap);

  Form1Environment environment_;
  std::unique_ptr<Dialogs> own_dialogs_;
  Dialogs* dialogs_ = nullptr;

  Busy busy_ = Busy::kIdle;
  Pointer hover_pointer_ = Pointer::kDefault;
  // Closing the window during a long operation asks it to stop at its next step.
  std::stop_source stop_source_;
  std::optional<QCursor> custom_cursor_;
  QHash<QWidget*, std::optional<QCursor>> natural_cursors_;
  // The controls whose mouse moves set the window's pointer.
  QList<QWidget*> hover_controls_;
  bool gdi_plus_failed_ = false;

  FileListView* list_view1_ = nullptr;
  QPushButton* push_button1_ = nullptr;
  QPushButton* push_button2_ = nullptr;
  QPushButton* push_button3_ = nullptr;
  QPushButton* push_button4_ = nullptr;
  QPushButton* push_button5_ = nullptr;
  QPushButton* push_button6_ = nullptr;
  QGroupBox* frame1_ = nullptr;
  QGroupBox* frame2_ = nullptr;
  QLabel* label1_rows_ = nullptr;
  QLabel* label1_cols_ = nullptr;
  QLineEdit* txt_rows_ = nullptr;
  QLineEdit* txt_cols_ = nullptr;
  QLineEdit* text3_ = nullptr;
  TextProgressBar* progress_bar1_ = nullptr;
};

}  // namespace kestrova
