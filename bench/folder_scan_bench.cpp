// Times the folder intake's scan and listing over a large generated tree against find(1).
//   folder_scan_bench generate DIR [FOLDERS] [FILES]
//   folder_scan_bench scan DIR [PATTERN]

#include "folder_scan.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// The scan reports no failure in a healthy run; any it reports is printed.
void PrintFailure(const kestrova::ScanFailure& failure) {
  std::fprintf(stderr, "line %d: %s\n", failure.line, qPrintable(failure.failure.description()));
}

// A tree of the given number of folders, ten below each folder, breadth first, with the files
// spread evenly: four in ten "*.png", one "*.PNG", the rest of other types.
int Generate(const QString& root, int folder_count, int file_count) {
  QStringList folders{root};
  for (int i = 0; folders.size() < folder_count + 1; ++i) {
    for (int child = 0; child < 10 && folders.size() < folder_count + 1; ++child) {
      folders.append(folders[i] + QStringLiteral("/d%1").arg(child));
    }
  }
  for (const QString& folder : folders) {
    if (!QDir().mkpath(folder)) {
      std::fprintf(stderr, "cannot create %s\n", qPrintable(folder));
      return 1;
    }
  }
  static const char* const kSuffixes[] = {".png", ".png", ".png", ".png",     ".PNG",
                                          ".jpg", ".txt", ".bmp", ".png.bak", ".gif"};
  for (int i = 0; i < file_count; ++i) {
    const QString path = folders[1 + i % (folders.size() - 1)] + QStringLiteral("/f%1").arg(i) +
                         QLatin1String(kSuffixes[i % 10]);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
      std::fprintf(stderr, "cannot create %s\n", qPrintable(path));
      return 1;
    }
  }
  std::printf("generated %lld folders and %d files below %s\n",
              static_cast<long long>(folders.size() - 1), file_count, qPrintable(root));
  return 0;
}

// The best of a few warm runs, in seconds; `count` receives what the last run found.
double BestOf(int runs, const std::function<qsizetype()>& body, qsizetype& count) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer timer;
    timer.start();
    count = body();
    best = std::min(best, timer.nsecsElapsed() / 1e9);
  }
  return best;
}

int Scan(const QString& root, const QString& pattern) {
  const auto scan = [&] {
    return kestrova::ScanTreeForFiles(root, pattern, {}, PrintFailure).size();
  };
  const auto find = [&]() -> qsizetype {
    QProcess process;
    process.start(QStringLiteral("find"), {root, QStringLiteral("-iname"), pattern});
    process.waitForFinished(-1);
    return process.readAllStandardOutput().count('\n');
  };
  qsizetype scan_count = 0;
  qsizetype find_count = 0;
  scan();  // both start from a warm cache
  find();
  const double scan_seconds = BestOf(3, scan, scan_count);
  const double find_seconds = BestOf(3, find, find_count);
  const double ratio = scan_seconds / find_seconds;
  std::printf("scan + listing: %.3f s, %lld files\n", scan_seconds,
              static_cast<long long>(scan_count));
  std::printf("find -iname:    %.3f s, %lld files\n", find_seconds,
              static_cast<long long>(find_count));
  std::printf("ratio to find:  %.2f (goal: at most 3.00, %s)\n", ratio,
              ratio <= 3.0 ? "met" : "not met");
  return scan_count == find_count ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The scan processes events as it goes, as in the program; that cost is part of the figure.
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 3 && args[1] == QLatin1String("generate")) {
    return Generate(args[2], args.value(3, QStringLiteral("10000")).toInt(),
                    args.value(4, QStringLiteral("100000")).toInt());
  }
  if (args.size() >= 3 && args[1] == QLatin1String("scan")) {
    return Scan(args[2], args.value(3, QStringLiteral("*.png")));
  }
  std::fprintf(stderr, "usage: %s generate DIR [FOLDERS] [FILES] | scan DIR [PATTERN]\n", argv[0]);
  return 1;
}
