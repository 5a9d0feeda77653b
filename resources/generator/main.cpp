// Draws every picture that ships with Kestrova: the application icon, the hand pointer, the
// drag pointer and the sample pictures. The outputs are committed, so a normal build only copies
// them; run this after changing a drawing:
//   cmake -DKESTROVA_BUILD_ASSET_GENERATOR=ON ... && ninja kestrova_regenerate_assets

#include "drawings.h"
#include "icon_container.h"
#include "samples.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <functional>

namespace {

bool WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  return file.write(bytes) == bytes.size() && file.flush();
}

bool WritePng(const QString& path, const QImage& image) {
  // Quality 0 asks for the strongest compression; the samples must stay small in the repo.
  return image.save(path, "PNG", 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Text on the test chart needs fonts but never a screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  if (!root.mkpath(QStringLiteral("icons")) || !root.mkpath(QStringLiteral("Samples"))) {
    std::fprintf(stderr, "cannot create folders under %s\n", argv[1]);
    return 1;
  }

  using namespace kestrova::assets;
  struct Output {
    QString name;
    std::function<bool(const QString&)> write;
  };
  QVector<Output> outputs;
  for (int size : {32, 48, 128, 256}) {
    outputs.append({QStringLiteral("icons/kestrova-%1.png").arg(size), [size](const QString& path) {
                      return WritePng(path, DrawApplicationIcon(size));
                    }});
  }
  outputs.append({QStringLiteral("HAND-M.CUR"), [](const QString& path) {
                    return WriteBytes(path,
                                      WriteIconFile(IconFileType::kCursor, {DrawHandCursor()}));
                  }});
  outputs.append(
      {QStringLiteral("drag.ico"), [](const QString& path) {
         return WriteBytes(path, WriteIconFile(IconFileType::kIcon, {{DrawDragIcon(), QPoint()}}));
       }});
  const std::pair<const char*, QImage (*)()> samples[] = {
      {"Samples/Test Chart 6x4.png", DrawTestChart},
      {"Samples/Mountain Lake.png", DrawMountainLake},
      {"Samples/Logo on Transparent.png", DrawTransparentLogo},
      {"Samples/Sunset Panorama 4800x3200.png", DrawLargePanorama},
      {"Samples/Grey Ripples 16-bit.png", DrawGreyRipples},
  };
  for (const auto& [name, draw] : samples) {
    outputs.append(
        {QString::fromUtf8(name), [draw](const QString& path) { return WritePng(path, draw()); }});
  }

  int failures = 0;
  for (const Output& output : outputs) {
    const QString path = root.filePath(output.name);
    const bool written = output.write(path);
    std::printf("%s %s\n", written ? "wrote" : "FAILED", qPrintable(path));
    std::fflush(stdout);
    if (!written)
      ++failures;
  }
  return failures == 0 ? 0 : 1;
}
