/*
 * Gathers the window's start-up touches: a message-box title cut from the product name, an
 * optional skin file applied as the window's style sheet, the icon set from the compiled-in
 * resources, and an about one-in-a-hundred chance of opening the web site. The chance takes its
 * random numbers from any draw function, so SeededDraw gives repeatable numbers and
 * TimerSeededDraw seeds from the clock. ApplyAppearance recolours before it reads the file, so a
 * failed read leaves the colours changed.
 */
#include "appearance.h"

#include "maker.h"
#include "raised_error.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>
#include <QRadioButton>
#include <QStringDecoder>
#include <QTime>
#include <QWidget>

#include <bit>
#include <cmath>
#include <memory>
#include <random>

// The resource library is static; naming its initialiser keeps the linker from dropping it.
static void InitResources() {
  Q_INIT_RESOURCE(kestrova);
}

namespace kestrova {

namespace {

constexpr qsizetype kLongestTitle = 40;

void PaintButtonFace(QWidget& widget, const QColor& button_face) {
  QPalette palette = widget.palette();
  palette.setColor(widget.backgroundRole(), button_face);
  widget.setPalette(palette);
  widget.setAutoFillBackground(true);
}

}  // namespace

QString DeriveApplicationTitle(const QString& product_name) {
  QString title = product_name;
  if (!title.contains(QLatin1Char(' ')))
    return title;
  // The last word always goes, even when the whole name would fit.
  do {
    // Each pass drops one trailing word; for example "Big Red Picture Cutter" becomes "Big Red
    // Picture" (15 characters), and the loop stops there.
    title.truncate(title.lastIndexOf(QLatin1Char(' ')));
  } while (title.size() > kLongestTitle && title.contains(QLatin1Char(' ')));
  return title;
}

void ApplyAppearance(QWidget& window, const QString& program_folder) {
  const QString skin_path = program_folder + QStringLiteral("/x/o.cjs");
  if (!QFileInfo(skin_path).isFile())
    return;

  // Takes the application palette's button colour rather than the window's own.
  const QColor button_face = QApplication::palette().color(QPalette::Button);
  PaintButtonFace(window, button_face);
  // findChildren searches all descendants by default, so nested frames and labels are recoloured
  // too.
  for (QWidget* child : window.findChildren<QWidget*>()) {
    if (qobject_cast<QGroupBox*>(child) || qobject_cast<QLabel*>(child) ||
        qobject_cast<QRadioButton*>(child) || qobject_cast<QCheckBox*>(child)) {
      PaintButtonFace(*child, button_face);
    }
  }

  QFile file(skin_path);
  if (!file.open(QIODevice::ReadOnly)) {
    Raise(failure_code::kPathFileAccessError, QStringLiteral("Path/File access error"));
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    Raise(failure_code::kPathFileAccessError, QStringLiteral("Path/File access error"));
  }
  // A style sheet is UTF-8 text; anything else is a damaged skin, not one to guess at.
  QStringDecoder decode(QStringDecoder::Utf8);
  const QString style_sheet = decode(bytes);
  // A NUL byte is valid UTF-8 and decodes without error, so it needs its own check.
  if (decode.hasError() || style_sheet.contains(QChar(0))) {
    Raise(failure_code::kInvalidFileFormat, QStringLiteral("Invalid file format"));
  }
  window.setStyleSheet(style_sheet);
}

QIcon ApplicationIcon() {
  InitResources();
  QIcon icon;
  for (int size : {32, 48, 128, 256}) {
    icon.addFile(QStringLiteral(":/kestrova/icons/kestrova-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

bool OpenWebSiteByChance(const std::function<double()>& draw,
                         const std::function<void(const QString&)>& open_address) {
  // n runs from 1 to 100; a draw of 0.065 gives floor(6.5) + 1 = 7 and opens the site.
  const double n = std::floor(draw() * 100) + 1;
  if (n != 7)
    return false;
  open_address(QString::fromLatin1(kWebSiteAddress));
  return true;
}

std::function<double()> SeededDraw(std::uint32_t seed) {
  // Shared, so every copy of the returned function advances the same engine.
  auto engine = std::make_shared<std::mt19937>(seed);
  // 24 bits of the engine's output: evenly spread, and never 1.
  return [engine] { return ((*engine)() >> 8) / 16777216.0; };
}

std::function<double()> TimerSeededDraw() {
  // The float's bit pattern becomes the seed, so the milliseconds also change it.
  const float seconds_since_midnight = QTime::currentTime().msecsSinceStartOfDay() / 1000.0f;
  return SeededDraw(std::bit_cast<std::uint32_t>(seconds_since_midnight));
}

}  // namespace kestrova
