/*
 * Table-driven test of ParseColour, where each row pairs a spelling with the expected "r,g,b,a",
 * or with nothing where the text must be refused. Accepted spellings include colour names in any
 * case, "none" and "transparent", and hex with 3, 4, 6 or 8 digits. Also accepted are rgb()/rgba()
 * with commas or spaces, percentages, an alpha after a slash, and bare comma lists.
 */
#include "colour.h"
#include "test_main.h"

using namespace kestrova;

class TestColour : public QObject {
  Q_OBJECT

 private slots:
  void Spellings_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("rgba");  // empty: refused
    auto row = [](const char* text, const char* rgba) {
      QTest::newRow(text) << QString::fromUtf8(text) << QString::fromUtf8(rgba);
    };
    row("red", "255,0,0,255");
    row("RebeccaPurple", "102,51,153,255");
    row("lightgoldenrodyellow", "250,250,210,255");
    row("grey", "128,128,128,255");
    row("none", "0,0,0,0");
    row("transparent", "0,0,0,0");
    row("#f0a", "255,0,170,255");
    // A short hex digit is doubled, so the alpha digit 8 becomes 0x88, which is 136.
    row("#f0a8", "255,0,170,136");
    row("#FF8000", "255,128,0,255");
    row("#ff800080", "255,128,0,128");
    row("rgb(255,0,0)", "255,0,0,255");
    row("rgb( 1 , 2 , 3 )", "1,2,3,255");
    row("rgb(1 2 3)", "1,2,3,255");
    // 50% of 255 is 127.5, which the expected row has as 128.
    row("rgb(100%, 50%, 0%)", "255,128,0,255");
    row("rgba(10,20,30,0.5)", "10,20,30,128");
    // An alpha of 25% is 63.75 of 255, which is expected as 64.
    row("rgba(10 20 30 / 25%)", "10,20,30,64");
    row("RGB(0,0,0)", "0,0,0,255");
    row("10,20,30", "10,20,30,255");
    row("10,20,30,40", "10,20,30,40");
    row("", "");
    row("reddish", "");
    row("#12", "");
    row("#12345", "");
    row("#ggg", "");
    row("rgb(256,0,0)", "");
    row("rgb(1,2)", "");
    row("rgb(1,2,3", "");
    row("rgba(1,2,3,1.5)", "");
    row("rgb(1 2 3 / 0.5 / 1)", "");
    row("rgb(-1,0,0)", "");
    row("1,2,300", "");
    row("1,2,3,4,5", "");
  }

  void Spellings() {
    QFETCH(QString, text);
    QFETCH(QString, rgba);
    const std::optional<Rgba8> colour = ParseColour(text.toStdString());
    if (rgba.isEmpty()) {
      QVERIFY(!colour);
      return;
    }
    QVERIFY(colour);
    // The parsed channels are joined as "r,g,b,a" text so that they compare directly with the
    // table's column.
    QCOMPARE(
        QStringLiteral("%1,%2,%3,%4").arg(colour->r).arg(colour->g).arg(colour->b).arg(colour->a),
        rgba);
  }
};

KESTROVA_TEST_MAIN(TestColour)
#include "test_colour.moc"
