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
  // under the hourglass, then closes with its box. The intakes may start while a run or another
  // intake works: "Add All" scans under the hourglass; a drop (or the paths the program was
  // started with), the open-file dialog and the samples work without it.
  enum class Busy {
    kIdle,
    kRunStarting,
    kRunWorking,
    kRunEnding,
    kAddingFolder,
    kDroppingFolder,
    kAddingFiles,
    kAddingSamples,
  };

  explicit Form1(Form1Environment environment, QWidget* parent = nullptr);
  ~Form1() override;

  // Start-up, run once before the window first shows.
  void Form_Load();
  // Puts the paths the program was started with in the list, the way a drop of them would.
  void OpenPaths(const QStringList& paths) { ListView1_OLEDragDrop(paths); }

  Dialogs& dialogs() { return *dialogs_; }
  Pointer pointer() const;
  // The run's state while a run works; else "Add All" while one scans; else the intake that works.
  Busy busy() const;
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
  // Holds one intake in the busy state while it works. Intakes may overlap one another and a run:
  // the hourglass stays while any run or "Add All" works, and a close waits for the last one.
  class Intake {
   public:
    Intake(Form1& window, Busy kind);
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

   private:
    Form1& window_;
    Busy kind_;
  };
  // Moves the run from one state to the next; the widgets' pointers follow.
  void SetRunState(Busy state);
  // Any change of the busy state: the widgets' pointers follow when the pointer changes.
  template <typename Change>
  void ChangeBusy(Change&& change);
  // Ends the program once the long operation that a close interrupted has stopped.
  void CloseIfStopped();
  void ApplyPointerToWidgets();
  void OnHover(QWidget* control);
  QWidget* HoverControlAt(const QPoint& global_position);

  void SnapshotSampleFiles();
  void LoadSampleFiles();

  // Handlers of the controls.
  void PushButton1_Click();
  void AddFiles();
  void PushButton2_Click();
  void PushButton3_Click();
  void PushButton4_Click();
  void PushButton5_Click();
  void PushButton6_Click();
  void Text3_Change(const QString& text);
  void ListView1_OLEDragDrop(const QStringList& paths);
  void DropPaths(const QStringList& paths);
  // Shows a failure the folder scan went on after, as the procedure it belongs to reports it.
  void ReportScanFailure(const ScanFailure& failure, ErrorTrap& intake_trap);

  Form1Environment environment_;
  std::unique_ptr<Dialogs> own_dialogs_;
  Dialogs* dialogs_ = nullptr;

  Busy run_state_ = Busy::kIdle;
  // The intakes that work now, in the order they started.
  QList<Busy> intakes_;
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
