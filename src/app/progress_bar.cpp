#include "progress_bar.h"

#include <algorithm>

namespace kestrova {

TextProgressBar::TextProgressBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
  setAlignment(Qt::AlignCenter);
}

void TextProgressBar::SetValue(int value) {
  // The slow advance during a long conversion may ask for more than the bar holds.
  setValue(std::clamp(value, minimum(), maximum()));
}

void TextProgressBar::SetText(const QString& text) {
  text_ = text;
  update();
  emit textChanged(text_);
}

}  // namespace kestrova
