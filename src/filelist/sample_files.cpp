/*
 * Keeps the list of sample files as one scrambled text and reads it back. SampleList joins the
 * paths found in the Samples folder with "|", and ScrambledSampleList scrambles that with the
 * snapshot key. SamplesToLoad unscrambles a saved snapshot and picks out the paths still worth
 * loading. Scrambling and unscrambling share WalkWithKey and undo each other byte by byte.
 */
#include "sample_files.h"

#include "failure.h"
#include "file_utils.h"
#include "folder_scan.h"

namespace kestrova {

namespace {

constexpr qsizetype kScrambleLimit = 32767;

// Walks the bytes with the key, one key byte per text byte, wrapping the key around.
template <typename Combine>
QByteArray WalkWithKey(const QByteArray& bytes, const QString& key, Combine combine,
                       const ScrambleProgress& progress) {
  // Input longer than 32767 bytes raises an overflow instead of being walked.
  if (bytes.size() > kScrambleLimit) {
    RaiseOverflow();
  }
  const QByteArray key_bytes = key.toLatin1();
  QByteArray result;
  result.reserve(bytes.size());
  qsizetype p = 0;
  for (const char byte : bytes) {
    if (progress) {
      progress();
    }
    const int a = static_cast<unsigned char>(byte);
    // An empty key gives k 0 for every byte, so the bytes pass through unchanged.
    const int k = key_bytes.isEmpty() ? 0 : static_cast<unsigned char>(key_bytes[p]);
    p = key_bytes.isEmpty() ? 0 : (p + 1) % key_bytes.size();
    result.append(static_cast<char>(combine(a, k)));
  }
  return result;
}

}  // namespace

QString ScrambleText(const QString& clear, const QString& key, const ScrambleProgress& progress) {
  const QByteArray scrambled = WalkWithKey(
      clear.toUtf8(), key,
      [](int a, int k) {
        // The key byte is added, and a sum past 255 loses 255: a 200 with k 100 gives 300, stored
        // as 45.
        const int s = a + k;
        return s > 255 ? s - 255 : s;
      },
      progress);
  // Latin-1 keeps one character per byte, so the toLatin1 in UnscrambleText gets back the same
  // bytes.
  return QString::fromLatin1(scrambled);
}

QString UnscrambleText(const QString& scrambled, const QString& key,
                       const ScrambleProgress& progress) {
  const QByteArray clear = WalkWithKey(
      scrambled.toLatin1(), key,
      [](int d, int k) {
        // This undoes the addition: 45 with k 100 gives -55, and adding 255 brings back 200.
        const int t = d - k;
        return t < 1 ? t + 255 : t;
      },
      progress);
  return QString::fromUtf8(clear);
}

QString SampleFolder(const QString& program_folder) {
  return program_folder + QStringLiteral("/Samples");
}

QString SampleList(const QString& program_folder) {
  QStringList paths;
  for (const QString& name :
       ListFilesInFolder(SampleFolder(program_folder), QStringLiteral("*.*"))) {
    paths.append(SampleFolder(program_folder) + u'/' + name);
  }
  return paths.join(u'|');
}

QString ScrambledSampleList(const QString& program_folder, const ScrambleProgress& progress) {
  return ScrambleText(SampleList(program_folder), QLatin1String(kSnapshotScrambleKey), progress);
}

QStringList SamplesToLoad(const std::optional<QString>& snapshot, const QStringList& rows,
                          const ScrambleProgress& progress) {
  QStringList to_load;
  if (!snapshot) {
    return to_load;
  }
  const QString clear = UnscrambleText(*snapshot, QLatin1String(kSnapshotScrambleKey), progress);
  // Empty parts are skipped, so an empty list adds nothing. A path is taken only when it exists,
  // is not already a row and has not been chosen already.
  for (const QString& entry : clear.split(u'|', Qt::SkipEmptyParts)) {
    if (PathExists(entry) && !ListContainsText(rows, entry) && !to_load.contains(entry)) {
      to_load.append(entry);
    }
  }
  return to_load;
}

}  // namespace kestrova
