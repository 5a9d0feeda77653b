#include "join_options.h"
#include "split_options.h"
#include "test_main.h"

using namespace kestrova;

namespace {

std::vector<std::string> Words(const QStringList& words) {
  std::vector<std::string> result;
  for (const QString& word : words) {
    result.push_back(word.toStdString());
  }
  return result;
}

// The options a test looks at, as one line.
QString Described(const SplitCommandOptions& options) {
  QStringList parts;
  const TileRequest& request = options.request;
  parts << QStringLiteral("grid=%1x%2").arg(request.rows).arg(request.cols)
        << QStringLiteral("tile=%1x%2").arg(request.tile_width).arg(request.tile_height)
        << QStringLiteral("overlap=%1").arg(request.overlap)
        << QStringLiteral("quiet=%1").arg(options.quiet)
        << QStringLiteral("json=%1").arg(options.json)
        << QStringLiteral("jobs=%1").arg(options.jobs)
        << QStringLiteral("quality=%1").arg(options.quality)
        << QStringLiteral("output=%1").arg(QString::fromStdString(options.output_folder))
        << QStringLiteral("skip-blank=%1")
               .arg(options.skip_blank ? QString::number(*options.skip_blank) : "-");
  if (options.background) {
    const Rgba8& colour = *options.background;
    parts << QStringLiteral("background=%1,%2,%3,%4")
                 .arg(colour.r)
                 .arg(colour.g)
                 .arg(colour.b)
                 .arg(colour.a);
  }
  QStringList inputs;
  for (const std::string& input : options.inputs) {
    inputs << QString::fromStdString(input);
  }
  parts << "inputs=" + inputs.join(u'|');
  return parts.join(u' ');
}

}  // namespace

class TestOptionParser : public QObject {
  Q_OBJECT

 private slots:
  // Each spelling a user may type, and each refusal with the words it gives.
  void SplitCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");  // in the options, or the error when it starts "error:"
    auto row = [](const char* name, const QStringList& arguments, const QString& expected) {
      QTest::newRow(name) << arguments << expected;
    };
    row("combined short options", {"-qg", "2x3", "a"}, "grid=2x3 tile=0x0 overlap=0 quiet=1");
    row("short value joined", {"-g2x3", "a"}, "grid=2x3");
    row("long value with =", {"--grid=2x3", "a"}, "grid=2x3");
    row("long value apart", {"--grid", "2x3", "a"}, "grid=2x3");
    row("the last of two wins", {"-g", "2x2", "-g", "4x5", "a"}, "grid=4x5");
    row("square tile", {"-t", "512", "a"}, "tile=512x512");
    row("tile of a size", {"--tile", "640X480", "a"}, "tile=640x480");
    row("jobs 0: one per processor", {"-j", "0", "-g", "1x1", "a"}, "jobs=0");
    row("jobs", {"-qj3", "-g", "1x1", "a"}, "quiet=1 json=0 jobs=3");
    row("optional value absent", {"-g", "1x1", "--skip-blank", "5"}, "skip-blank=0 inputs=5");
    row("optional value with =", {"-g", "1x1", "--skip-blank=5", "a"}, "skip-blank=5 inputs=a");
    row("dash is an input", {"-g", "1x1", "-"}, "inputs=-");
    row("after -- all inputs", {"-g", "1x1", "--", "-q", "--json"}, "quiet=0 json=0 jobs=0");
    row("inputs kept in order", {"b", "-g", "1x1", "a", "c"}, "inputs=b|a|c");
    row("output", {"-o", "out", "-g", "1x1", "a"}, "output=out");
    row("named colour", {"--background", "red", "-g", "1x1", "a"}, "background=255,0,0,255");
    row("none", {"--background=none", "-g", "1x1", "a"}, "background=0,0,0,0");
    row("rgb()", {"--background", "rgb(1, 2, 3)", "-g", "1x1", "a"}, "background=1,2,3,255");

    row("near miss", {"--gird", "2x3", "a"}, "error:unknown option --gird; did you mean --grid?");
    row("near miss with =", {"--qualty=5", "-g", "1x1", "a"},
        "error:unknown option --qualty=5; did you mean --quality?");
    row("far miss", {"--colour", "red", "-g", "1x1", "a"}, "error:unknown option --colour");
    row("unknown short", {"-qx", "a"}, "error:unknown option -x");
    row("value missing", {"a", "-g"}, "error:--grid needs a value");
    row("flag with a value", {"--json=yes", "-g", "1x1", "a"}, "error:--json takes no value");
    row("number with trailing text", {"--quality", "50x", "-g", "1x1", "a"},
        "error:--quality takes a whole number from 1 to 100, not \"50x\"");
    row("number too large", {"-j", "5000", "-g", "1x1", "a"},
        "error:--jobs takes a whole number from 0 to 4096, not \"5000\"");
    row("negative overlap", {"--overlap", "-1", "-g", "1x1", "a"},
        "error:--overlap takes a whole number from 0 to 65500, not \"-1\"");
    row("tile side over the largest", {"-t", "65501x10", "a"},
        "error:--tile takes WIDTHxHEIGHT or SIDE in pixels, each from 1 to 65500, such as 512x256 "
        "or 512, not \"65501x10\"");
    row("grid of zero", {"-g", "0x3", "a"},
        "error:--grid takes ROWSxCOLS, each from 1 to 32767, such as 2x3, not \"0x3\"");
    row("grid needs both", {"-g", "3", "a"},
        "error:--grid takes ROWSxCOLS, each from 1 to 32767, such as 2x3, not \"3\"");
    row("skip-blank out of range", {"-g", "1x1", "--skip-blank=256", "a"},
        "error:--skip-blank=T takes a threshold from 0 to 255, not \"256\"");
    row("unknown colour", {"--background", "reddish", "-g", "1x1", "a"},
        "error:--background takes a colour such as red, #ff000080, rgb(255 0 0), 255,0,0 or "
        "none, not \"reddish\"");
    row("bad remainder", {"--remainder", "crop", "-g", "1x1", "a"},
        "error:--remainder takes drop, keep, pad or spread, not \"crop\"");
    row("bad name", {"--name", "{m}.png", "-g", "1x1", "a"},
        "error:--name: unknown field {m} in the name template");
    row("neither grid nor tile", {"a"},
        "error:give either --grid ROWSxCOLS or --tile WIDTHxHEIGHT");
    row("no input", {"-g", "1x1"}, "error:no INPUT given");
  }

  void SplitCommandLines() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    const ParsedSplitOptions parsed = ParseSplitOptions(Words(arguments));
    if (expected.startsWith("error:")) {
      QCOMPARE(QString::fromStdString(parsed.error), expected.mid(6));
      return;
    }
    QVERIFY2(parsed.error.empty(), parsed.error.c_str());
    const QString described = Described(parsed.options);
    QVERIFY2(described.contains(expected), qPrintable(described));
  }

  // kestrova-join reads its options by the same rules and words.
  void JoinCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("combined") << QStringList{"-qo", "out.png", "a.png"} << "";
    QTest::newRow("json") << QStringList{"--json", "-o=out.png", "a.png"} << "";
    QTest::newRow("quality") << QStringList{"--quality=50", "-o", "out.jpg", "a.png"} << "";
    QTest::newRow("quality with text")
        << QStringList{"--quality", "50x", "-o", "out.jpg", "a.png"}
        << "--quality takes a whole number from 1 to 100, not \"50x\"";
    QTest::newRow("near miss") << QStringList{"--outptu", "x.png", "a.png"}
                               << "unknown option --outptu; did you mean --output?";
    QTest::newRow("colour") << QStringList{"--background", "#12", "-o", "x.png", "a.png"}
                            << "--background takes a colour such as red, #ff000080, rgb(255 0 "
                               "0), 255,0,0 or none, not \"#12\"";
    QTest::newRow("no output") << QStringList{"a.png"}
                               << "give the joined picture's name with -o OUTPUT";
  }

  void JoinCommandLines() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const ParsedJoinOptions parsed = ParseJoinOptions(Words(arguments));
    QCOMPARE(QString::fromStdString(parsed.error), error);
  }

  void NearestOptionName_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("nearest");
    QTest::newRow("swapped letters") << "gird"
                                     << "grid";
    QTest::newRow("a letter missing") << "manifst"
                                      << "manifest";
    QTest::newRow("a start") << "remain"
                             << "remainder";
    QTest::newRow("too far") << "colour"
                             << "";
    QTest::newRow("one letter") << "x"
                                << "";
  }

  void NearestOptionName() {
    QFETCH(QString, typed);
    QFETCH(QString, nearest);
    ParsedSplitOptions parsed;
    const std::vector<OptionRule> rules = SplitOptionRules(parsed);
    QCOMPARE(QString::fromStdString(kestrova::NearestOptionName(rules, typed.toStdString())),
             nearest);
  }
};

KESTROVA_TEST_MAIN(TestOptionParser)
#include "test_option_parser.moc"
