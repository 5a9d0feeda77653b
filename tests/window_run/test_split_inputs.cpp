/*
 * Table-driven tests of the helpers that read and check the split inputs and that name the output
 * pieces. Each _data slot builds named rows, and the slot of the same name fetches the columns and
 * compares one call against the expected value. The rows pin down edge cases: number parsing with
 * its prefixes and exponents, rounding ties of grid counts, padding of negative numbers, hidden
 * file names, and the order in which input checks refuse.
 */
#include "split_inputs.h"
#include "test_main.h"

using namespace kestrova;

class SplitInputsTest : public QObject {
  Q_OBJECT

 private slots:
  // LeadingNumber drops blanks, tabs and line feeds anywhere (" 3 4" gives 34) and reads until a
  // character cannot continue the number. It accepts e, E or D exponents and &H or &O prefixes,
  // and gives 0 when no number starts the text.
  void leadingNumber_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");
    QTest::newRow("digits") << "3" << 3.0;
    QTest::newRow("blanks anywhere") << " 3 4" << 34.0;
    QTest::newRow("tab and line feed") << "\t1\n2" << 12.0;
    QTest::newRow("trailing letters") << "2abc" << 2.0;
    QTest::newRow("no number") << "abc" << 0.0;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("negative") << "-2" << -2.0;
    QTest::newRow("plus") << "+7" << 7.0;
    QTest::newRow("fraction") << "0.5" << 0.5;
    QTest::newRow("leading point") << ".5" << 0.5;
    QTest::newRow("second point stops") << "1.5.2" << 1.5;
    QTest::newRow("comma is no decimal point") << "2,5" << 2.0;
    QTest::newRow("exponent") << "1e1" << 10.0;
    QTest::newRow("exponent with D") << "2D2" << 200.0;
    QTest::newRow("exponent sign") << "5E-1" << 0.5;
    QTest::newRow("exponent without digits") << "3e" << 3.0;
    QTest::newRow("hexadecimal") << "&H1F" << 31.0;
    QTest::newRow("hexadecimal lower case") << "&hff" << 255.0;
    QTest::newRow("octal") << "&O17" << 15.0;
    QTest::newRow("bad hexadecimal digit") << "&HG" << 0.0;
    QTest::newRow("sign alone") << "-" << 0.0;
    // 1e999 is beyond double's range, and the expected value is the largest finite double, not
    // infinity.
    QTest::newRow("huge") << "1e999" << std::numeric_limits<double>::max();
  }
  void leadingNumber() {
    QFETCH(QString, text);
    QFETCH(double, number);
    QCOMPARE(LeadingNumber(text), number);
  }

  // GridCount rounds halves to the even neighbour (0.5 to 0, 2.5 to 2, 3.5 to 4) and accepts only
  // results from 1 to 32767.
  void gridCount_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");  // 0 = refused
    QTest::newRow("plain") << "2" << 2;
    QTest::newRow("2abc") << "2abc" << 2;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("negative") << "-3" << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("half goes to even zero") << "0.5" << 0;
    QTest::newRow("2.5 to even") << "2.5" << 2;
    QTest::newRow("3.5 to even") << "3.5" << 4;
    QTest::newRow("largest") << "32767" << 32767;
    QTest::newRow("too large") << "32768" << 0;
    // 32767.5 rounds to the even 32768, which is over the limit, so the text is refused even
    // though it is below 32768 before rounding.
    QTest::newRow("rounds above the limit") << "32767.5" << 0;
  }
  void gridCount() {
    QFETCH(QString, text);
    QFETCH(int, count);
    // value_or(0) turns a refusal into 0, so the table's 0 stands for any refused text.
    QCOMPARE(GridCount(text).value_or(0), count);
  }

  // ZeroPad never shortens a number and pads the whole text, minus sign included, so -5 at width 4
  // becomes "00-5".
  void zeroPad_data() {
    QTest::addColumn<qlonglong>("number");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::newRow("1") << 1LL << 4 << "0001";
    QTest::newRow("12") << 12LL << 4 << "0012";
    QTest::newRow("9999") << 9999LL << 4 << "9999";
    QTest::newRow("longer stays") << 12345LL << 4 << "12345";
    QTest::newRow("negative") << -5LL << 4 << "00-5";
  }
  void zeroPad() {
    QFETCH(qlonglong, number);
    QFETCH(int, width);
    QFETCH(QString, text);
    QCOMPARE(ZeroPad(number, width), text);
  }

  // BaseName takes the file name after the last slash, up to its first dot; dots in folders do not
  // count, and a leading dot leaves an empty name.
  void baseName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("base");
    QTest::newRow("plain") << "/pics/photo.png"
                           << "photo";
    QTest::newRow("dots in folder and name") << "/d/a.b/map.old.PNG"
                                             << "map";
    QTest::newRow("no extension") << "/pics/photo"
                                  << "photo";
    QTest::newRow("no folder") << "photo.png"
                               << "photo";
    QTest::newRow("hidden file") << "/pics/.photo.png"
                                 << "";
  }
  void baseName() {
    QFETCH(QString, path);
    QFETCH(QString, base);
    QCOMPARE(BaseName(path), base);
  }

  void pieceNames() {
    QCOMPARE(PieceFileName("/out", "photo", 1), QStringLiteral("/out/photo_0001.png"));
    // A trailing slash on the folder is kept, giving a double slash, and numbers longer than four
    // digits are not cut.
    QCOMPARE(PieceFileName("/out/", "big", 10000), QStringLiteral("/out//big_10000.png"));
  }

  // In each row every later check would also refuse, so the message shows which check comes first:
  // empty list, then folder, rows, columns, and imaging last. Only the all-good row gets no
  // refusal.
  void checksComeInTheirOrder_data() {
    QTest::addColumn<int>("rows_in_list");
    QTest::addColumn<bool>("folder_exists");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("cols");
    QTest::addColumn<bool>("imaging_failed");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty list wins") << 0 << false << "x"
                                     << "y" << true << "No files added.";
    QTest::newRow("folder before grid")
        << 1 << false << "x"
        << "y" << true << "Folder does not exist. Please select another folder.";
    QTest::newRow("rows before columns") << 1 << true << "0"
                                         << "abc" << true << "You must enter a valid row number.";
    QTest::newRow("columns") << 1 << true << "2"
                             << "-1" << true << "You must enter a valid column number.";
    QTest::newRow("imaging last") << 1 << true << "2"
                                  << "3" << true << "GDI+ Initialization Failed.";
    QTest::newRow("all good") << 1 << true << "2"
                              << "3" << false << "";
  }
  void checksComeInTheirOrder() {
    QFETCH(int, rows_in_list);
    QFETCH(bool, folder_exists);
    QFETCH(QString, rows);
    QFETCH(QString, cols);
    QFETCH(bool, imaging_failed);
    QFETCH(QString, message);
    const auto refusal =
        CheckSplitInputs({rows_in_list, folder_exists, rows, cols, imaging_failed});
    // No refusal maps to an empty string, matching the all-good row's empty message.
    QCOMPARE(refusal ? refusal->message : QString(), message);
  }
};

KESTROVA_TEST_MAIN(SplitInputsTest)
#include "test_split_inputs.moc"
