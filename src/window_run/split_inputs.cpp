/*
 * Reads the window's grid fields, checks the inputs before a run and names the pieces the run
 * writes. LeadingNumber parses a field's text by hand into a double, GridCount makes that a whole
 * count, and CheckSplitInputs returns the first refusal in a fixed order. BaseName, ZeroPad and
 * PieceName build each piece's file name: for dir/photo.old.png, piece 7 is photo_0007.png.
 */
#include "split_inputs.h"

#include <cmath>
#include <limits>

namespace kestrova {

namespace {

bool IsIgnoredBlank(QChar c) {
  return c == u' ' || c == u'\t' || c == u'\n';
}

// Reads digits until the first character that is not an ASCII digit of the base: "1FZ" in base 16
// gives 1×16+15 = 31, and no digits give 0.
double WholeNumberInBase(const QString& digits, int base) {
  double value = 0;
  for (const QChar c : digits) {
    const int digit = c.isDigit() ? c.digitValue() : (c.toUpper().unicode() - u'A' + 10);
    if (!c.isLetterOrNumber() || digit < 0 || digit >= base || c.unicode() > 127) {
      break;
    }
    value = value * base + digit;
  }
  return value;
}

}  // namespace

double LeadingNumber(const QString& text) {
  QString compact;
  compact.reserve(text.size());
  for (const QChar c : text) {
    if (!IsIgnoredBlank(c)) {
      compact.append(c);
    }
  }
  // "&H" alone reads as 0. A "&" before any other letter falls to the decimal reading below, which
  // finds no digits and gives 0.
  if (compact.size() >= 2 && compact[0] == u'&') {
    const QChar radix = compact[1].toUpper();
    if (radix == u'H') {
      return WholeNumberInBase(compact.mid(2), 16);
    }
    if (radix == u'O') {
      return WholeNumberInBase(compact.mid(2), 8);
    }
  }
  // Collect the longest prefix that forms a number, in the C locale's form.
  QByteArray number;
  qsizetype i = 0;
  auto at = [&](qsizetype k) { return k < compact.size() ? compact[k] : QChar(); };
  auto take_digits = [&] {
    bool any = false;
    while (at(i).isDigit() && at(i).unicode() < 128) {
      number.append(char(at(i).unicode()));
      ++i;
      any = true;
    }
    return any;
  };
  if (at(i) == u'+' || at(i) == u'-') {
    number.append(char(at(i).unicode()));
    ++i;
  }
  // A digit on either side of the point is enough: ".5" and "5." are numbers, while a lone "."
  // reads as 0.
  bool mantissa = take_digits();
  if (at(i) == u'.') {
    number.append('.');
    ++i;
    mantissa = take_digits() || mantissa;
  }
  if (!mantissa) {
    return 0;
  }
  // "D" is written as "e" for strtod. An exponent with no digits, as in "3E+", is taken back, and
  // 3 stands.
  const QChar e = at(i).toUpper();
  if (e == u'E' || e == u'D') {
    const qsizetype mark = i;
    const qsizetype kept = number.size();
    number.append('e');
    ++i;
    if (at(i) == u'+' || at(i) == u'-') {
      number.append(char(at(i).unicode()));
      ++i;
    }
    if (!take_digits()) {
      number.truncate(kept);
      i = mark;
    }
  }
  const double value = std::strtod(number.constData(), nullptr);
  // strtod gives infinity on overflow; that becomes the largest finite double of the same sign, so
  // "1E999" is later refused by GridCount.
  return std::isfinite(value) ? value : std::copysign(std::numeric_limits<double>::max(), value);
}

std::optional<int> GridCount(const QString& text) {
  const double number = LeadingNumber(text);
  if (!(number > 0)) {
    return std::nullopt;
  }
  // Ties go to even under the default rounding mode: 2.5 gives 2. A value of 0.4 passes the test
  // above but rounds to 0 and is refused here.
  const double whole = std::nearbyint(number);
  if (whole < 1 || whole > kMaxGridCount) {
    return std::nullopt;
  }
  return static_cast<int>(whole);
}

QString ZeroPad(long long number, int width) {
  const QString digits = QString::number(number);
  // Digits as wide as width or wider are kept whole: ZeroPad(12345, 4) gives 12345.
  return digits.size() >= width ? digits : QString(width - digits.size(), u'0') + digits;
}

QString BaseName(const QString& path) {
  const QString last = path.mid(path.lastIndexOf(u'/') + 1);
  const qsizetype dot = last.indexOf(u'.');
  return dot < 0 ? last : last.left(dot);
}

QString PieceName(const QString& base_name, long long number) {
  return base_name + u'_' + ZeroPad(number, 4) + QStringLiteral(".png");
}

QString PieceFileName(const QString& output_folder, const QString& base_name, long long number) {
  return output_folder + u'/' + PieceName(base_name, number);
}

std::optional<SplitRefusal> CheckSplitInputs(const SplitCheckInput& input) {
  if (input.row_count == 0) {
    return SplitRefusal{200, QStringLiteral("No files added.")};
  }
  // An unknown answer for the output folder counts as not a folder.
  if (input.output_is_folder != true) {
    return SplitRefusal{198,
                        QStringLiteral("Folder does not exist. Please select another folder.")};
  }
  if (!GridCount(input.rows_text)) {
    return SplitRefusal{196, QStringLiteral("You must enter a valid row number.")};
  }
  if (!GridCount(input.cols_text)) {
    return SplitRefusal{194, QStringLiteral("You must enter a valid column number.")};
  }
  if (input.imaging_failed) {
    return SplitRefusal{192, QStringLiteral("GDI+ Initialization Failed.")};
  }
  return std::nullopt;
}

}  // namespace kestrova
