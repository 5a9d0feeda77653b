#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kestrova {

// The key of the scrambled sample list. A format constant, not a secret: it only keeps the
// stored value from being edited by accident.
inline constexpr char kSnapshotScrambleKey[] = "quarlent";

// Keyed byte-wise scrambling of the UTF-8 bytes of a text; the result holds one character per
// byte with codes 1 to 255, so it survives a Latin-1 store exactly. Raises an overflow failure
// for texts longer than 32767 bytes. `progress` is called once per byte, where a window lets its
// events through.
using ScrambleProgress = std::function<void()>;
QString ScrambleText(const QString& clear, const QString& key,
                     const ScrambleProgress& progress = {});
QString UnscrambleText(const QString& scrambled, const QString& key,
                       const ScrambleProgress& progress = {});

// The program's sample folder: program folder + "/Samples".
QString SampleFolder(const QString& program_folder);

// The full paths of the files in the sample folder, joined with "|" (empty for no files).
QString SampleList(const QString& program_folder);

// The value recorded under "Snapshot": the sample list, scrambled.
QString ScrambledSampleList(const QString& program_folder, const ScrambleProgress& progress = {});

// The recorded samples to append to a list holding `rows`: those that still exist and are not
// listed under exactly the same text, in recorded order. An absent record gives none.
QStringList SamplesToLoad(const std::optional<QString>& snapshot, const QStringList& rows,
                          const ScrambleProgress& progress = {});

}  // namespace kestrova
