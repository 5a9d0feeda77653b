#pragma once

#include "run_and_wait.h"

#include <QProgressBar>

namespace kestrova {

// A progress bar that shows its text exactly as set: a file name holding "%v" or "%p" is shown
// as it is, not filled in.
class TextProgressBar : public QProgressBar, public ProgressBarView {
  Q_OBJECT

 public:
  explicit TextProgressBar(QWidget* parent = nullptr);

  QString text() const override { return text_; }

  int Value() const override { return value(); }
  void SetValue(int value) override;
  QString Text() const override { return text_; }
  void SetText(const QString& text) override;

 signals:
  void textChanged(const QString& text);

 private:
  QString text_;
};

}  // namespace kestrova
