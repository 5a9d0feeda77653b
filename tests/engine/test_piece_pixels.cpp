/*
 * Checks BackgroundProblem, which takes a pixel layout, PNG extras and a parsed colour. It returns
 * an empty string when pieces of that layout can show the colour exactly, or a reason otherwise.
 * Each data row names a colour type, bit depth, palette size and colour, plus the words the reason
 * must contain. The palette comes from GreyPalette.
 */
#include "colour.h"
#include "piece_pixels.h"
#include "test_main.h"

// Which colours a picture's pieces can show exactly as padding.

namespace {

using kestrova::PngColourType;
using kestrova::PngExtras;

// A palette of `entries` greys, none of them red.
PngExtras GreyPalette(int entries) {
  PngExtras extras;
  for (int i = 0; i < entries; ++i) {
    // Entry i is three bytes all equal to i, so entry 7 is #070707. No entry has unequal channels,
    // which keeps any saturated colour out of the palette.
    extras.palette.append(QByteArray(3, static_cast<char>(i)));
  }
  return extras;
}

}  // namespace

class TestPiecePixels : public QObject {
  Q_OBJECT

 private slots:
  void BackgroundShownExactlyOrRefused_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("palette_entries");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("problem");  // a part of the refusal; empty: shown exactly
    const int grey = static_cast<int>(PngColourType::kGrey);
    const int grey_alpha = static_cast<int>(PngColourType::kGreyAlpha);
    const int palette = static_cast<int>(PngColourType::kPalette);
    const int rgb = static_cast<int>(PngColourType::kRgb);
    const int rgba = static_cast<int>(PngColourType::kRgba);
    QTest::newRow("grey 8, grey") << grey << 8 << 0 << "#808080"
                                  << "";
    QTest::newRow("grey 8, red") << grey << 8 << 0 << "red"
                                 << "is not a grey";
    QTest::newRow("grey 16, red") << grey << 16 << 0 << "red"
                                  << "is not a grey";
    QTest::newRow("grey 1, white") << grey << 1 << 0 << "white"
                                   << "";
    // A 1-bit grey holds only 0 and 255, so mid grey 128 has no exact level, while white is one of
    // the two.
    QTest::newRow("grey 1, mid grey") << grey << 1 << 0 << "#808080"
                                      << "2 greys of a 1-bit";
    // A 2-bit grey has levels 255 * k / 3, that is 0, 85, 170 and 255; #555555 is 85.
    QTest::newRow("grey 2, a level") << grey << 2 << 0 << "#555555"
                                     << "";
    // 4-bit levels step by 255 / 15 = 17, so #111111 (17) is the first level above black and
    // #121212 (18) falls between two.
    QTest::newRow("grey 4, a level") << grey << 4 << 0 << "#111111"
                                     << "";
    QTest::newRow("grey 4, between") << grey << 4 << 0 << "#121212"
                                     << "16 greys of a 4-bit";
    QTest::newRow("grey alpha, half grey") << grey_alpha << 8 << 0 << "#80808080"
                                           << "";
    QTest::newRow("grey alpha, red") << grey_alpha << 8 << 0 << "red"
                                     << "is not a grey";
    // With 200 entries used, red can still be added; with 256 it can't. A colour already in the
    // full palette, entry 7, needs no room.
    QTest::newRow("palette with room, red") << palette << 8 << 200 << "red"
                                            << "";
    QTest::newRow("full palette, red") << palette << 8 << 256 << "red"
                                       << "no room";
    QTest::newRow("full palette, its grey") << palette << 8 << 256 << "#070707"
                                            << "";
    QTest::newRow("rgb, red") << rgb << 8 << 0 << "red"
                              << "";
    // An RGB picture has no alpha, so a colour with alpha 0x80 is refused; RGBA at 16 bits takes
    // the same colour.
    QTest::newRow("rgb, half red") << rgb << 8 << 0 << "#ff000080"
                                   << "partly transparent";
    QTest::newRow("rgb, none") << rgb << 8 << 0 << "none"
                               << "";
    QTest::newRow("rgba, half red") << rgba << 16 << 0 << "#ff000080"
                                    << "";
  }
  void BackgroundShownExactlyOrRefused() {
    QFETCH(int, type);
    QFETCH(int, depth);
    QFETCH(int, palette_entries);
    QFETCH(QString, colour);
    QFETCH(QString, problem);
    // Every row's colour must parse, "none" included, or the row fails here before
    // BackgroundProblem runs.
    const std::optional<kestrova::Rgba8> asked = kestrova::ParseColour(colour.toStdString());
    QVERIFY(asked);
    const std::string found = kestrova::BackgroundProblem({static_cast<PngColourType>(type), depth},
                                                          GreyPalette(palette_entries), asked);
    // An empty problem demands an empty answer; otherwise the reason need only contain the
    // expected words.
    if (problem.isEmpty()) {
      QCOMPARE(found, std::string());
    } else {
      QVERIFY2(QString::fromStdString(found).contains(problem), found.c_str());
    }
  }
};

KESTROVA_TEST_MAIN(TestPiecePixels)
#include "test_piece_pixels.moc"
