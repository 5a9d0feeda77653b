/*
 * Builds the main window's fixed-size layout: two group boxes with their fields and labels, the
 * file list, the progress bar and six push buttons, each positioned by values that Form1::Px
 * converts to pixels. BuildControls creates the widgets and gives them object names, fonts and
 * white backgrounds. It then sets the tab order and connects each control's signal to its Form1
 * handler. The file list gets callbacks into the window for its busy state and drag pointer, plus
 * a RowPreviewToolTip filter that reads the Rows and Columns fields. Finally every control is
 * routed through the window's event filter for hover tracking, and the cursor each widget had set
 * is recorded in natural_cursors_.
 */
#include "form1.h"

#include "cursor_file.h"
#include "file_list_view.h"
#include "progress_bar.h"
#include "row_preview_tool_tip.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// The window's controls, placed where the layout in twips puts them.

namespace kestrova {

namespace {

// The folder field is created with this text; QLatin1String reads it as Latin-1 bytes.
constexpr char kDesignText3[] = "Text3";
// Every row preview also ends with this text, because RowPreviewToolTip reads the list's own tool
// tip back when it builds a preview.
constexpr char kListToolTip[] =
    "Drag and drop files here. Double-click item to remove it. Move | line to right and out of "
    "window to reveal full names.";
// Set on the window, so each child without a font of its own inherits this face; the buttons
// replace it with ButtonFont.
QFont WindowFont() {
  QFont font(QStringLiteral("Arial"));
  font.setPointSizeF(9);
  font.setBold(true);
  return font;
}

QFont ButtonFont() {
  QFont font(QStringLiteral("Arial"));
  font.setPointSizeF(11.25);
  font.setBold(true);
  return font;
}

// Without setAutoFillBackground the palette's Window colour is not painted behind the widget, so
// the white would not show.
void PaintWhite(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, Qt::white);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// All four values go through Form1::Px, so callers use the same units as setFixedSize. A child of
// a group box is placed relative to that box, not to the window.
void Place(QWidget* widget, int left, int top, int width, int height) {
  widget->setGeometry(Form1::Px(left), Form1::Px(top), Form1::Px(width), Form1::Px(height));
}

}  // namespace

void Form1::BuildControls() {
  setObjectName(QStringLiteral("Form1"));
  // The window cannot be resized; its size uses the same units as every Place call.
  setFixedSize(Px(8040), Px(6000));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFont(WindowFont());
  PaintWhite(this);

  frame2_ = new QGroupBox(QStringLiteral("Save To This Folder"), this);
  Place(frame2_, 120, 4020, 7800, 800);
  // Parented to frame2_, so its position is inside the group box.
  text3_ = new QLineEdit(QLatin1String(kDesignText3), frame2_);
  Place(text3_, 240, 300, 6615, 345);
  push_button3_ = new QPushButton(QStringLiteral("..."), frame2_);
  Place(push_button3_, 6960, 300, 570, 345);

  frame1_ = new QGroupBox(QStringLiteral("Row and Column Options"), this);
  Place(frame1_, 120, 3165, 7800, 795);
  txt_rows_ = new QLineEdit(QStringLiteral("2"), frame1_);
  Place(txt_rows_, 840, 300, 525, 345);
  txt_cols_ = new QLineEdit(QStringLiteral("3"), frame1_);
  Place(txt_cols_, 2640, 300, 540, 345);
  label1_rows_ = new QLabel(QStringLiteral("Rows:"), frame1_);
  Place(label1_rows_, 240, 345, 525, 225);
  label1_cols_ = new QLabel(QStringLiteral("Columns:"), frame1_);
  Place(label1_cols_, 1800, 345, 795, 225);
  // Both grid fields centre their digits.
  for (QLineEdit* field : {txt_rows_, txt_cols_}) {
    field->setAlignment(Qt::AlignCenter);
  }

  list_view1_ = new FileListView(this);
  Place(list_view1_, 120, 120, 7800, 1995);
  list_view1_->setToolTip(QLatin1String(kListToolTip));
  // The list reads the window's busy state through this callback and holds no pointer to Form1.
  list_view1_->set_is_busy([this] { return IsBusy(); });
  // The pointer is loaded from drag.ico in the program folder only when the list asks for it, not
  // while the window is built.
  list_view1_->set_drag_pointer(
      [this] { return LoadCursorFile(environment_.program_folder + QStringLiteral("/drag.ico")); });
  connect(list_view1_, &FileListView::ownPointerChanged, this, &Form1::ApplyPointerToWidgets);
  connect(list_view1_, &FileListView::filesDropped, this, &Form1::ListView1_OLEDragDrop);
  // The filter watches the viewport, where item mouse events arrive. It reads the Rows and Columns
  // texts each time a tool tip is built. The window is its parent, so the window deletes it.
  list_view1_->viewport()->installEventFilter(new RowPreviewToolTip(
      list_view1_, [this] { return std::pair(txt_rows_->text(), txt_cols_->text()); }, this));

  progress_bar1_ = new TextProgressBar(this);
  Place(progress_bar1_, 120, 5460, 7800, 405);
  progress_bar1_->SetText(QStringLiteral("Progress Bar"));

  // Holds the address of each member pointer, so the loop below can store the button it creates
  // into the right member.
  struct ButtonLayout {
    QPushButton** widget;
    const char* name;
    const char* caption;
    int left, top, width, height;
  };
  const ButtonLayout buttons[] = {
      {&push_button1_, "PushButton1", "Add PNG File(s)", 120, 2210, 3840, 405},
      {&push_button4_, "PushButton4", "Add All PNG File(s) In Folder", 4080, 2210, 3840, 405},
      {&push_button2_, "PushButton2", "Start Splitting", 120, 4940, 7800, 405},
      {&push_button5_, "PushButton5", "Clear List", 120, 2720, 3840, 405},
      {&push_button6_, "PushButton6", "Load Sample/Example Files", 4080, 2720, 3840, 405},
  };
  // Each button is created on the window itself, placed, and named from its table entry.
  for (const ButtonLayout& layout : buttons) {
    *layout.widget = new QPushButton(QLatin1String(layout.caption), this);
    Place(*layout.widget, layout.left, layout.top, layout.width, layout.height);
    (*layout.widget)->setObjectName(QLatin1String(layout.name));
  }
  // This button was created inside frame2_ before the table, so it is not in the table and gets
  // its name here.
  push_button3_->setObjectName(QStringLiteral("PushButton3"));
  // All six buttons, including the one in frame2_, get the larger button font and a white
  // background.
  for (QPushButton* button :
       {push_button1_, push_button2_, push_button3_, push_button4_, push_button5_, push_button6_}) {
    button->setFont(ButtonFont());
    PaintWhite(button);
  }

  frame1_->setObjectName(QStringLiteral("Frame1"));
  frame2_->setObjectName(QStringLiteral("Frame2"));
  label1_rows_->setObjectName(QStringLiteral("Label1_0"));
  label1_cols_->setObjectName(QStringLiteral("Label1_1"));
  txt_rows_->setObjectName(QStringLiteral("txtRows"));
  txt_cols_->setObjectName(QStringLiteral("txtCols"));
  text3_->setObjectName(QStringLiteral("Text3"));
  list_view1_->setObjectName(QStringLiteral("ListView1"));
  progress_bar1_->setObjectName(QStringLiteral("ProgressBar1"));
  // The casts give the initializer list one element type; without them the four pointer types
  // would not deduce one list.
  for (QWidget* white :
       {static_cast<QWidget*>(frame1_), static_cast<QWidget*>(frame2_),
        static_cast<QWidget*>(label1_rows_), static_cast<QWidget*>(label1_cols_)}) {
    PaintWhite(white);
  }

  // This runs after every widget exists, since SetTabOrder chains them by pointer.
  SetTabOrder();

  connect(text3_, &QLineEdit::textChanged, this, &Form1::Text3_Change);
  connect(push_button1_, &QPushButton::clicked, this, &Form1::PushButton1_Click);
  connect(push_button2_, &QPushButton::clicked, this, &Form1::PushButton2_Click);
  connect(push_button3_, &QPushButton::clicked, this, &Form1::PushButton3_Click);
  connect(push_button4_, &QPushButton::clicked, this, &Form1::PushButton4_Click);
  connect(push_button5_, &QPushButton::clicked, this, &Form1::PushButton5_Click);
  connect(push_button6_, &QPushButton::clicked, this, &Form1::PushButton6_Click);

  // Every control of the window reports mouse moves for the hover pointer.
  hover_controls_ = {this,          frame1_,       frame2_,       label1_rows_,  label1_cols_,
                     text3_,        txt_rows_,     txt_cols_,     push_button1_, push_button2_,
                     push_button3_, push_button4_, push_button5_, push_button6_, list_view1_};
  // The list's viewport is added separately because mouse moves over the rows go to the viewport,
  // not to the list widget. It is tracked but not kept in hover_controls_.
  for (QWidget* source : hover_controls_ + QList<QWidget*>{list_view1_->viewport()}) {
    source->setMouseTracking(true);
    source->installEventFilter(this);
  }
  // findChildren searches recursively, so this also covers widgets inside the group boxes and the
  // list. The entry holds the widget's cursor only when one was set on it (WA_SetCursor); nullopt
  // means it inherits its parent's cursor.
  for (QWidget* widget : findChildren<QWidget*>()) {
    natural_cursors_.insert(widget, widget->testAttribute(Qt::WA_SetCursor)
                                        ? std::optional<QCursor>(widget->cursor())
                                        : std::nullopt);
  }
  // The window is not its own child, so it is added here as having no cursor of its own.
  natural_cursors_.insert(this, std::nullopt);
}

// Chains consecutive pairs: ten widgets give nine setTabOrder calls, from (list, PushButton1)
// through (PushButton5, PushButton6).
void Form1::SetTabOrder() {
  const QList<QWidget*> order = {list_view1_,   push_button1_, push_button4_, txt_rows_,
                                 txt_cols_,     text3_,        push_button3_, push_button2_,
                                 push_button5_, push_button6_};
  // Starts at 1 so that each step links an element to the one before it.
  for (qsizetype i = 1; i < order.size(); ++i) {
    setTabOrder(order[i - 1], order[i]);
  }
}

}  // namespace kestrova
