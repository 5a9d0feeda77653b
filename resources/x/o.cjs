/* Kestrova skin: a light, flat look for the main window.
   The window, frames and labels keep the button-face colour the program gives them; this sheet
   styles the controls on top of it. Fonts stay as the window sets them, so captions still fit. */

QLabel {
  color: #24313f;
}

QGroupBox {
  color: #24313f;
  border: 1px solid #b4c0cd;
  border-radius: 6px;
  margin-top: 7px;
}

QGroupBox::title {
  subcontrol-origin: margin;
  subcontrol-position: top left;
  left: 10px;
  padding: 0px 4px;
}

QPushButton {
  color: #1d2b3a;
  background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #ffffff, stop: 1 #e8eef5);
  border: 1px solid #9aabbf;
  border-radius: 5px;
  padding: 0px 2px;
}

QPushButton:hover {
  background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #f7fbff, stop: 1 #dcebfb);
  border-color: #3f86d6;
}

QPushButton:pressed {
  background: #cfe2f8;
  border-color: #2f6fbd;
}

QPushButton:focus {
  border-color: #3f86d6;
}

QPushButton:disabled {
  color: #8d98a5;
  background: #eef1f4;
  border-color: #c3cbd4;
}

QLineEdit {
  color: #1d2b3a;
  background: #ffffff;
  border: 1px solid #a9b6c5;
  border-radius: 4px;
  padding: 0px 4px;
  selection-color: #ffffff;
  selection-background-color: #3f86d6;
}

QLineEdit:focus {
  border-color: #3f86d6;
}

QTreeView {
  color: #1d2b3a;
  background: #ffffff;
  border: 1px solid #a9b6c5;
  border-radius: 4px;
  selection-color: #ffffff;
  selection-background-color: #3f86d6;
  outline: 0;
}

QTreeView::item {
  padding: 1px 2px;
}

QTreeView::item:hover:!selected {
  background: #e8f1fc;
}

QTreeView::item:selected {
  color: #ffffff;
  background: #3f86d6;
}

QHeaderView::section {
  color: #24313f;
  background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #fbfcfd, stop: 1 #e9eef4);
  border: none;
  border-bottom: 1px solid #c2ccd7;
  border-right: 1px solid #d5dde6;
  padding: 2px 6px;
}

QScrollBar:vertical, QScrollBar:horizontal {
  background: #f1f4f7;
  border: none;
  margin: 0px;
}

QScrollBar:vertical {
  width: 11px;
}

QScrollBar:horizontal {
  height: 11px;
}

QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
  background: #b9c4d0;
  border-radius: 4px;
  margin: 2px;
}

QScrollBar::handle:vertical {
  min-height: 24px;
}

QScrollBar::handle:horizontal {
  min-width: 24px;
}

QScrollBar::handle:hover {
  background: #8fa1b5;
}

QScrollBar::add-line, QScrollBar::sub-line {
  width: 0px;
  height: 0px;
}

QScrollBar::add-page, QScrollBar::sub-page {
  background: none;
}

QProgressBar {
  color: #1d2b3a;
  background: #f3f6f9;
  border: 1px solid #9aabbf;
  border-radius: 5px;
  text-align: center;
}

QProgressBar::chunk {
  background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #8fd4a0, stop: 1 #4cae68);
  border-radius: 4px;
}

QToolTip {
  color: #1d2b3a;
  background: #fffbe6;
  border: 1px solid #c9b970;
  padding: 3px;
}
