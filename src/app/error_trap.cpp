/*
 * Builds the text of an error report: a location naming the form and handler where a failure was
 * trapped, then the description, the line and a request to email a screenshot. LocationText maps
 * each TrapSite to its handler name, and ErrorTrap::Report combines a failure with the trap's
 * stored location_ and last_line_ before handing the text to the dialogs.
 */
#include "error_trap.h"

#include "dialogs.h"
#include "maker.h"

namespace kestrova {

namespace {

constexpr char kPelmora[] = "in Pelmora2021/08/31.Form1.";
constexpr char kCorvanth[] = "in Corvanth2021/08/31.AddFolder.";

}  // namespace

QString LocationText(TrapSite site) {
  switch (site) {
    case TrapSite::kFormLoad:
      return HandlerLocationText(QStringLiteral("Form_Load"));
    case TrapSite::kFormQueryUnload:
      return HandlerLocationText(QStringLiteral("Form_QueryUnload"));
    case TrapSite::kPushButton1Click:
      return HandlerLocationText(QStringLiteral("PushButton1_Click"));
    case TrapSite::kPushButton2Click:
      return HandlerLocationText(QStringLiteral("PushButton2_Click"));
    case TrapSite::kPushButton3Click:
      return HandlerLocationText(QStringLiteral("PushButton3_Click"));
    case TrapSite::kPushButton4Click:
      return HandlerLocationText(QStringLiteral("PushButton4_Click"));
    case TrapSite::kPushButton5Click:
      return HandlerLocationText(QStringLiteral("PushButton5_Click"));
    case TrapSite::kPushButton6Click:
      return HandlerLocationText(QStringLiteral("PushButton6_Click"));
    case TrapSite::kGetSubDirectories2016:
      return QString::fromLatin1(kCorvanth) + QStringLiteral("GetSubDirectories2016 ");
  }
  // Reached only for a value outside the listed enumerators, giving an empty location.
  return {};
}

QString HandlerLocationText(const QString& handler_name) {
  return QString::fromLatin1(kPelmora) + handler_name + QLatin1Char(' ');
}

QString ErrorReportText(const QString& description, const QString& location, int line) {
  return description + QStringLiteral("\r\n") + location + QStringLiteral("at line ") +
         QString::number(line) + QStringLiteral("\r\r") +
         QStringLiteral("Please email screenshot of this message to ") +
         QString::fromLatin1(kSupportAddress);
}

void ErrorTrap::Report(const Failure& failure) {
  dialogs_.ShowErrorReport(ErrorReportText(failure.description(), location_, last_line_));
}

}  // namespace kestrova
