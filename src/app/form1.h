#pragma once

#include "form1_environment.h"

#include <QCursor>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrova {

class Dialogs;
class FileListView;
class TextProgressBar;

// The one window of the program. It owns the controls and the window state; each handler runs
// its numbered lines through the error trap and hands the work to the subsystem that owns it.
class Form1 : public QWidget {
  Q_OBJECT

 public:
  // The window's one mouse-pointer setting.
  enum class Pointer { kDefault, kHourglass, kCustom };

  explicit Form1(Form1Environment environment, QWidget* parent = nullptr);
  ~Form1() override;

  // Start-up, run once before the window first shows.
  void Form_Load();
  // Puts the paths the program was started with in the list, the way a drop of them would.
  void OpenPaths(const QStringList& paths) { ListView1_OLEDragDrop(paths); }

  Dialogs& dialogs() { return *dialogs_; }
  Pointer pointer() const { return pointer_; }
  bool IsBusy() const { return pointer_ == Pointer::kHourglass; }
  bool gdi_plus_failed() const { return gdi_plus_failed_; }
  bool is_splitting() const { return is_splitting_; }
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
  void SetPointer(Pointer pointer);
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

  Form1Environment environment_;
  std::unique_ptr<Dialogs> own_dialogs_;
  Dialogs* dialogs_ = nullptr;

  Pointer pointer_ = Pointer::kDefault;
  std::optional<QCursor> custom_cursor_;
  QHash<QWidget*, std::optional<QCursor>> natural_cursors_;
  // The controls whose mouse moves set the window's pointer.
  QList<QWidget*> hover_controls_;
  bool gdi_plus_failed_ = false;
  bool is_splitting_ = false;
  bool scanning_ = false;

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
