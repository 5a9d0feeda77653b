/*
 * Tests the command-line parsers of the split and join programs. ParseSplitOptions and
 * ParseJoinOptions take the words after the program name and return either the options they filled
 * in or an error message. The tests check both the spellings that are accepted and the exact words
 * of each refusal. Split results are turned into one descriptive line, and a row passes when its
 * expected text appears inside that line, so a row names only the fields it cares about. Further
 * tests check that each help text is built from its option table and that a mistyped name is
 * matched to the closest option.
 */
#include "join_options.h"
#include "split_options.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace kestrova;

namespace {

// Keeps the order of the words, each turned into UTF-8 by toStdString.
std::vector<std::string> Words(const QStringList& words) {
  std::vector<std::string> result;
  for (const QString& word : words) {
    result.push_back(word.toStdString());
  }
  return result;
}

// The options a test looks at, as one line.
QString Described(const SplitCommandOptions& options) {
  // The fields always appear in this fixed order and are joined by single spaces, so a row may
  // expect several neighbours at once, such as "quiet=1 json=0 jobs=3".
  QStringList parts;
  const TileRequest& request = options.request;
  // Booleans print as 0 or 1. skip-blank prints "-" when it was not given, which tells an absent
  // value apart from 0.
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
  if (options.pyramid) {
    const PyramidRequest& pyramid = *options.pyramid;
    // spill is the pyramid's overlap. zip is the container option and is shown only when a pyramid
    // was asked for.
    parts << QStringLiteral("pyramid=%1 side=%2 spill=%3 format=%4 id=%5 zip=%6")
                 .arg(PyramidLayoutName(pyramid.layout))
                 .arg(pyramid.tile)
                 .arg(pyramid.overlap)
                 .arg(TileExtension(pyramid.format))
                 .arg(QString::fromStdString(pyramid.iiif_id))
                 .arg(options.zip_container);
  }
  QStringList inputs;
  for (const std::string& input : options.inputs) {
    inputs << QString::fromStdString(input);
  }
  // Inputs are joined by "|", so "inputs=b|a|c" checks their order as well as their presence.
  parts << "inputs=" + inputs.join(u'|');
  return parts.join(u' ');
}

}  // namespace

class TestOptionParser : public QObject {
  Q_OBJECT

 private slots:
  // Each spelling a user may type, and each refusal with the words it gives. The command lines
  // are read in a folder that holds one file, named 7.
  void SplitCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");  // in the options, or the error when it starts "error:"
    // Puts one test row under the given name.
    auto row = [](const char* name, const QStringList& arguments, const QString& expected) {
      QTest::newRow(name) << arguments << expected;
    };
    // tile=0x0 and overlap=0 show the values left alone when only a grid is given.
    row("combined short options", {"-qg", "2x3", "a"}, "grid=2x3 tile=0x0 overlap=0 quiet=1");
    row("short value joined", {"-g2x3", "a"}, "grid=2x3");
    row("long value with =", {"--grid=2x3", "a"}, "grid=2x3");
    row("long value apart", {"--grid", "2x3", "a"}, "grid=2x3");
    row("the last of two wins", {"-g", "2x2", "-g", "4x5", "a"}, "grid=4x5");
    row("square tile", {"-t", "512", "a"}, "tile=512x512");
    row("tile of a size", {"--tile", "640X480", "a"}, "tile=640x480");
    row("jobs 0: one per processor", {"-j", "0", "-g", "1x1", "a"}, "jobs=0");
    row("jobs", {"-qj3", "-g", "1x1", "a"}, "quiet=1 json=0 jobs=3");
    row("dash is an input", {"-g", "1x1", "-"}, "inputs=-");
    // After "--", "-q" and "--json" are inputs, so quiet and json stay 0.
    row("after -- all inputs", {"-g", "1x1", "--", "-q", "--json"}, "quiet=0 json=0 jobs=0");
    row("inputs kept in order", {"b", "-g", "1x1", "a", "c"}, "inputs=b|a|c");
    row("output", {"-o", "out", "-g", "1x1", "a"}, "output=out");
    row("named colour", {"--background", "red", "-g", "1x1", "a"}, "background=255,0,0,255");
    row("none", {"--background=none", "-g", "1x1", "a"}, "background=0,0,0,0");
    row("rgb()", {"--background", "rgb(1, 2, 3)", "-g", "1x1", "a"}, "background=1,2,3,255");
    // "-{n}.png" begins with "-" but names no option, so it is taken as --name's value and only
    // "a" remains as an input.
    row("a value that looks like no option", {"-g", "1x1", "--name", "-{n}.png", "a"}, "inputs=a");

    // A name close to a real option gets a suggestion. The far miss on the "far miss" row gets
    // none.
    row("near miss", {"--gird", "2x3", "a"}, "error:unknown option --gird; did you mean --grid?");
    row("near miss with =", {"--qualty=5", "-g", "1x1", "a"},
        "error:unknown option --qualty=5; did you mean --quality?");
    row("far miss", {"--colour", "red", "-g", "1x1", "a"}, "error:unknown option --colour");
    row("unknown short", {"-qx", "a"}, "error:unknown option -x");
    row("value missing", {"a", "-g"}, "error:--grid needs a value");
    row("flag with a value", {"--json=yes", "-g", "1x1", "a"}, "error:--json takes no value");
    // A flag refuses "=" even when nothing follows it.
    row("flag with an empty value", {"--json=", "-g", "1x1", "a"}, "error:--json takes no value");
    row("number with trailing text", {"--quality", "50x", "-g", "1x1", "a"},
        "error:--quality takes a whole number from 1 to 100, not \"50x\"");
    row("number too large", {"-j", "5000", "-g", "1x1", "a"},
        "error:--jobs takes a whole number from 0 to 4096, not \"5000\"");
    row("negative overlap", {"--overlap", "-1", "-g", "1x1", "a"},
        "error:--overlap takes a whole number from 0 to 65500 with --grid or --tile, not \"-1\"");
    row("grid of zero", {"-g", "0x3", "a"},
        "error:--grid takes ROWSxCOLS, each from 1 to 32767, not \"0x3\"");
    row("grid needs both", {"-g", "3", "a"},
        "error:--grid takes ROWSxCOLS, each from 1 to 32767, not \"3\"");
    row("skip-blank out of range", {"-g", "1x1", "--skip-blank=256", "a"},
        "error:--skip-blank takes a whole number from 0 to 255, not \"256\"");
    row("unknown colour", {"--background", "reddish", "-g", "1x1", "a"},
        "error:--background takes a colour such as red, #ff000080, rgb(255 0 0), 255,0,0 or "
        "none, not \"reddish\"");
    row("bad remainder", {"--remainder", "crop", "-g", "1x1", "a"},
        "error:--remainder takes drop, keep, pad or spread, not \"crop\"");
    row("bad name", {"--name", "{m}.png", "-g", "1x1", "a"},
        "error:--name: unknown field {m} in the name template");
    row("neither grid nor tile", {"a"},
        "error:give either --grid ROWSxCOLS, --tile WIDTHxHEIGHT or --pyramid LAYOUT");
    row("grid and tile", {"-g", "2x2", "-t", "4", "a"},
        "error:give either --grid ROWSxCOLS, --tile WIDTHxHEIGHT or --pyramid LAYOUT");
    row("no input", {"-g", "1x1"}, "error:no INPUT given");

    // --tile: one range for each mode, said the same way.
    row("tile side of one", {"-t", "1", "a"}, "tile=1x1");
    // 65500 is the largest side accepted for pieces, and the next row refuses 65501.
    row("tile side at the largest", {"-t", "65500x1", "a"}, "tile=65500x1");
    row("tile side over the largest", {"-t", "65501x10", "a"},
        "error:--tile takes WIDTHxHEIGHT or one number for both, each from 1 to 65500, not "
        "\"65501x10\"");
    row("pyramid tile at the smallest", {"--pyramid", "xyz", "-t", "16", "a"}, "side=16");
    row("pyramid tile at the largest", {"--pyramid", "xyz", "-t", "8192", "a"}, "side=8192");
    row("pyramid tile under the smallest", {"--pyramid", "deepzoom", "-t", "15", "a"},
        "error:--tile takes a whole number from 16 to 8192 with --pyramid, not \"15\"");
    row("pyramid tile over the largest", {"--tile", "9000", "--pyramid", "iiif", "a"},
        "error:--tile takes a whole number from 16 to 8192 with --pyramid, not \"9000\"");
    // 70000 lies outside both ranges, and the error gives the pyramid's range because --pyramid
    // was given.
    row("pyramid tile over a piece's largest", {"--pyramid", "deepzoom", "--tile", "70000", "a"},
        "error:--tile takes a whole number from 16 to 8192 with --pyramid, not \"70000\"");
    row("pyramid tile of two sides", {"--pyramid", "deepzoom", "-t", "256x256", "a"},
        "error:--tile takes a whole number from 16 to 8192 with --pyramid, not \"256x256\"");

    // The modes an option applies to, and the defaults of each.
    row("pyramid defaults", {"--pyramid", "deepzoom", "a"},
        "quality=85 output=. skip-blank=- pyramid=deepzoom side=0 spill=1 format=jpg id= zip=0");
    // The substring shows spill=-1 for iiif2, where deepzoom's default row shows spill=1.
    row("pyramid options",
        {"--pyramid=iiif2", "--format", "webp", "--iiif-id", "u", "-t", "512", "--container", "zip",
         "--quality", "70", "--skip-blank=3", "a"},
        "quality=70 output=. skip-blank=3 pyramid=iiif2 side=512 spill=-1 format=webp id=u zip=1");
    row("piece defaults", {"-t", "64", "a"}, "overlap=0 quiet=0 json=0 jobs=0 quality=90");
    row("grid in a pyramid", {"--pyramid", "xyz", "-g", "2x2", "a"},
        "error:--grid does not apply to --pyramid xyz");
    row("overlap outside deepzoom", {"--pyramid", "iiif", "--overlap", "0", "a"},
        "error:--overlap does not apply to --pyramid iiif (only to --grid, --tile or --pyramid "
        "deepzoom)");
    row("iiif-id outside iiif", {"--pyramid", "zoomify", "--iiif-id", "u", "a"},
        "error:--iiif-id does not apply to --pyramid zoomify (only to --pyramid iiif or iiif2)");
    row("format without a pyramid", {"-g", "2x2", "--format", "png", "a"},
        "error:--format does not apply to --grid (only to --pyramid)");
    row("compression in a pyramid", {"--pyramid", "xyz", "--compression", "small", "a"},
        "error:--compression does not apply to --pyramid xyz (only to --grid or --tile)");
    row("via-jpeg with tiles", {"--via-jpeg", "-t", "4", "a"},
        "error:--via-jpeg does not apply to --tile (only to --grid)");
    // Half of a 64-pixel tile is 32, so 33 is one too many.
    row("deepzoom overlap past half the tile",
        {"--pyramid", "deepzoom", "-t", "64", "--overlap", "33", "a"},
        "error:the overlap must be at most half the tile size");

    // A value given with "=" is the value, even empty; a separate value is never an option.
    row("empty iiif-id before an option", {"--pyramid", "iiif", "--iiif-id=", "-o", "o", "a"},
        "error:--iiif-id takes URL, not an empty value");
    // A value given after "=" is taken as it stands, even when it looks like an option.
    row("iiif-id that looks like an option", {"--pyramid", "iiif", "--iiif-id=-o", "a"},
        "id=-o zip=0 inputs=a");
    // Given as a separate word, "-o" is taken as an option, so --iiif-id has no value and the
    // error shows the "=" spelling.
    row("iiif-id missing before an option", {"--pyramid", "iiif", "--iiif-id", "-o", "o", "a"},
        "error:--iiif-id needs a value, and -o is an option; --iiif-id=-o gives it as the value");
    row("output missing before the end of options", {"-g", "1x1", "-o", "--", "a"},
        "error:--output needs a value, and -- ends the options; --output=-- gives it as the value");
    row("empty output", {"--output=", "-g", "1x1", "a"},
        "error:--output takes DIR, not an empty value");
    // An empty separate word is refused in the same way as an empty value after "=".
    row("empty short value", {"-o", "", "-g", "1x1", "a"},
        "error:--output takes DIR, not an empty value");
    row("empty name", {"-g", "1x1", "--name=", "a"},
        "error:--name takes TEMPLATE, not an empty value");
    row("empty number", {"--quality=", "-g", "1x1", "a"},
        "error:--quality takes a whole number from 1 to 100, not an empty value");
    row("empty choice", {"-g", "1x1", "--remainder=", "a"},
        "error:--remainder takes drop, keep, pad or spread, not an empty value");
    row("empty colour", {"--background=", "-g", "1x1", "a"},
        "error:--background takes COLOUR, not an empty value");
    row("empty optional value", {"-g", "1x1", "--skip-blank=", "a"},
        "error:--skip-blank takes a whole number from 0 to 255, not an empty value");
    row("empty manifest", {"-g", "1x1", "--manifest=", "a"},
        "error:--manifest takes FILE, not an empty value");
    row("empty shard", {"-g", "1x1", "--shard=", "a"},
        "error:--shard takes K/N, not an empty value");

    // --skip-blank's value takes "=": a separate word is an input, unless it was surely meant.
    row("optional value absent", {"-g", "1x1", "--skip-blank", "a"}, "skip-blank=0 inputs=a");
    row("optional value with =", {"-g", "1x1", "--skip-blank=5", "a"}, "skip-blank=5 inputs=a");
    // The test folder holds no file named 5, so the separate 5 is taken as a misplaced value and
    // refused.
    row("optional value apart", {"-g", "1x1", "--skip-blank", "5", "a"},
        "error:did you mean --skip-blank=5? --skip-blank takes its value only after \"=\", and "
        "there is no file named 5");
    row("optional value apart, last", {"-g", "1x1", "a", "--skip-blank", "0"},
        "error:did you mean --skip-blank=0? --skip-blank takes its value only after \"=\", and "
        "there is no file named 0");
    // A file named 7 exists in the current folder, so the 7 is an input and --skip-blank keeps its
    // default of 0.
    row("a file named as a value", {"-g", "1x1", "--skip-blank", "7"}, "skip-blank=0 inputs=7");
    // 256 is outside the option's range of 0 to 255, so it cannot be the value and is taken as an
    // input, even though no such file exists.
    row("no value of the option", {"-g", "1x1", "--skip-blank", "256"}, "skip-blank=0 inputs=256");
  }

  void SplitCommandLines() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    // Opening the file for writing creates the empty file 7 that the skip-blank rows look for by a
    // bare name.
    QTemporaryDir dir;
    QFile file(dir.filePath("7"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QString previous = QDir::currentPath();
    // The bare names on the command line are resolved against the current folder, so the parse
    // runs inside the temporary folder.
    QVERIFY(QDir::setCurrent(dir.path()));
    const ParsedSplitOptions parsed = ParseSplitOptions(Words(arguments));
    // The folder is restored before any comparison, so a failing row does not leave the process in
    // the temporary folder.
    QVERIFY(QDir::setCurrent(previous));
    if (expected.startsWith("error:")) {
      // mid(6) drops the "error:" prefix.
      QCOMPARE(QString::fromStdString(parsed.error), expected.mid(6));
      return;
    }
    // On failure this prints the parser's error message.
    QVERIFY2(parsed.error.empty(), parsed.error.c_str());
    const QString described = Described(parsed.options);
    // Contains, not equals: the row's text need only appear somewhere in the described line.
    QVERIFY2(described.contains(expected), qPrintable(described));
  }

  // kestrova-join reads its options by the same rules and words.
  void JoinCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("combined") << QStringList{"-qo", "out.png", "a.png"} << "";
    QTest::newRow("json") << QStringList{"--json", "--output=out.png", "a.png"} << "";
    QTest::newRow("quality") << QStringList{"--quality=50", "-o", "out.jpg", "a.png"} << "";
    QTest::newRow("quality with text")
        << QStringList{"--quality", "50x", "-o", "out.jpg", "a.png"}
        << "--quality takes a whole number from 1 to 100, not \"50x\"";
    QTest::newRow("near miss") << QStringList{"--outptu", "x.png", "a.png"}
                               << "unknown option --outptu; did you mean --output?";
    QTest::newRow("colour") << QStringList{"--background", "#12", "-o", "x.png", "a.png"}
                            << "--background takes a colour such as red, #ff000080, rgb(255 0 "
                               "0), 255,0,0 or none, not \"#12\"";
    // A join command line with no -o is refused.
    QTest::newRow("no output") << QStringList{"a.png"}
                               << "give the joined picture's name with -o OUTPUT";
    QTest::newRow("empty input") << QStringList{"-o",     "x.png",    "--manifest",
                                                "m.json", "--input=", "--json"}
                                 << "--input takes PATH, not an empty value";
    QTest::newRow("output missing before an option")
        << QStringList{"-o", "--json", "a.png"}
        << "--output needs a value, and --json is an option; --output=--json gives it as the "
           "value";
  }

  void JoinCommandLines() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const ParsedJoinOptions parsed = ParseJoinOptions(Words(arguments));
    QCOMPARE(QString::fromStdString(parsed.error), error);
  }

  // --help is made from the table: every row is in it as the table says it, for both programs.
  void HelpListsEveryOption() {
    // Building the split rule table needs a ParsedSplitOptions object, even though nothing is
    // parsed here.
    ParsedSplitOptions split;
    const std::string split_usage = SplitUsage();
    for (const OptionRule& rule : SplitOptionRules(split)) {
      // OptionList of one rule gives that rule's help row, which must appear word for word in the
      // usage text.
      QVERIFY2(split_usage.find(OptionList({&rule})) != std::string::npos, rule.long_name.c_str());
    }
    ParsedJoinOptions join;
    const std::string join_usage = JoinUsage();
    for (const OptionRule& rule : JoinOptionRules(join)) {
      QVERIFY2(join_usage.find(OptionList({&rule})) != std::string::npos, rule.long_name.c_str());
    }
    // The pyramid's --tile row says its own range, apart from the pieces' row.
    QVERIFY(split_usage.find("  -t, --tile N ") != std::string::npos);
    // The pyramid's range and the pieces' range must both appear as separate texts.
    QVERIFY(split_usage.find("(16 to 8192)") != std::string::npos);
    QVERIFY(split_usage.find("(each 1 to 65500)") != std::string::npos);
  }

  // Help and version are taken alone: the rest of the command line is not checked.
  void HelpAlone() {
    // "-g 0x0" and "--format=gif" would each be refused elsewhere, yet with --help the result has
    // help set and no error.
    const ParsedSplitOptions parsed = ParseSplitOptions({"--help", "-g", "0x0", "--format=gif"});
    QVERIFY(parsed.help);
    QVERIFY(parsed.error.empty());
  }

  void NearestOptionName_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("nearest");
    QTest::newRow("swapped letters") << "gird"
                                     << "grid";
    QTest::newRow("a letter missing") << "manifst"
                                      << "manifest";
    // A typed start of a name is matched to the full name.
    QTest::newRow("a start") << "remain"
                             << "remainder";
    // "colour" is too far from every option, so the result is empty.
    QTest::newRow("too far") << "colour"
                             << "";
    QTest::newRow("one letter") << "x"
                                << "";
  }

  void NearestOptionName() {
    QFETCH(QString, typed);
    QFETCH(QString, nearest);
    ParsedSplitOptions parsed;
    // The names are matched against the split program's table.
    const std::vector<OptionRule> rules = SplitOptionRules(parsed);
    QCOMPARE(QString::fromStdString(kestrova::NearestOptionName(rules, typed.toStdString())),
             nearest);
  }
};

KESTROVA_TEST_MAIN(TestOptionParser)
#include "test_option_parser.moc"
