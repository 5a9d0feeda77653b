// Writes a small picture in every format and variant the converter reads into a folder, as the
// starting corpus of the all-formats fuzz target:  make_fuzz_seeds <folder>

#include "converter_fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

using namespace kestrova::testing;

namespace {

// Reports success only when the fixture gave a non-empty buffer, the file opened and every byte
// was written. An empty buffer fails before any file is opened, so a fixture that produced nothing
// still shows up in the exit code.
bool Save(const QString& folder, const QString& name, const QByteArray& bytes) {
  QFile file(folder + u'/' + name);
  return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Exit code 2 covers a wrong argument count or a folder that cannot be made. mkpath also
  // succeeds when the folder already exists, so seeds are rewritten in place.
  if (argc != 2 || !QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QImage upright = UprightPicture();
  const QImage clear = UprightPicture(true);
  const QByteArray profile = TestRgbProfile();
  // Each Save is folded in with &=, so one failure does not stop the later seeds from being
  // written, but it turns the exit code into 1.
  bool ok = true;

  ok &= Save(folder, "plain.png", MakePng(clear));
  ok &= Save(folder, "profile.png", MakePng(upright, profile));
  ok &= Save(folder, "plain.jpg", MakeJpeg(upright));
  ok &= Save(folder, "progressive.jpg", MakeJpeg(upright, {.progressive = true}));
  ok &= Save(folder, "grey.jpg", MakeJpeg(upright, {.grey = true}));
  ok &= Save(folder, "cmyk.jpg", MakeJpeg(upright, {.cmyk = true}));
  ok &= Save(folder, "profile.jpg", MakeJpeg(upright, {.icc_profile = profile}));
  // Orientation takes the values 2, 5 and 8. Each seed stores StoredForOrientation's result for
  // that same tag, and only orientation 5 gets a little-endian EXIF block.
  for (int orientation = 2; orientation <= 8; orientation += 3) {
    ok &= Save(folder, QStringLiteral("orientation-%1.jpg").arg(orientation),
               MakeJpeg(StoredForOrientation(upright, orientation),
                        {.orientation = orientation, .exif_big_endian = orientation != 5}));
  }
  const BmpKind bmp_kinds[] = {BmpKind::kRgb24,       BmpKind::kRgb24TopDown, BmpKind::kCore24,
                               BmpKind::kPalette8,    BmpKind::kPalette4,     BmpKind::kRle8,
                               BmpKind::kBitfields565};
  for (const BmpKind kind : bmp_kinds) {
    // Names carry the enum's integer value, so each kind gets a file of its own.
    ok &= Save(folder, QStringLiteral("kind-%1.bmp").arg(int(kind)), MakeBmp(upright, kind));
  }
  ok &= Save(folder, "alpha-profile.bmp", MakeBmp(clear, BmpKind::kV5Alpha32, profile));
  ok &= Save(folder, "plain.gif", MakeGif(clear));
  ok &= Save(folder, "interlaced-animated.gif", MakeGif(upright, true, true));
  // MakeTiff is handed this scratch path inside the output folder, and it is removed once the
  // three TIFF seeds are done.
  const QString scratch = folder + QStringLiteral("/.scratch.tif");
  ok &= Save(folder, "plain.tif", MakeTiff(upright, scratch));
  ok &= Save(folder, "lzw-alpha-pages.tif",
             MakeTiff(clear, scratch, {.alpha = true, .lzw = true, .second_page = true}));
  ok &= Save(folder, "turned-profile.tif",
             MakeTiff(StoredForOrientation(upright, 6), scratch,
                      {.orientation = 6, .icc_profile = profile}));
  QFile::remove(scratch);
  ok &= Save(folder, "lossless.webp", MakeWebp(clear, WebpKind::kLossless));
  ok &= Save(folder, "lossy-profile.webp", MakeWebp(upright, WebpKind::kLossy, profile));
  ok &= Save(folder, "animated.webp", MakeWebp(upright, WebpKind::kAnimated));
  return ok ? 0 : 1;
}
