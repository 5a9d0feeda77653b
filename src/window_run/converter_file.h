#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kestrova {

// The name the converter takes in the temporary folder while a run lasts.
inline constexpr char kConverterFileName[] = "kestrova-jpeg";

// The converter program a run writes into its folder, empty when there is none. The program that
// links the split supplies it: the window carries it inside itself (kestrova_split_embedded), the
// command line reads the installed one (kestrova_split_cli).
QByteArray ConverterProgramBytes();

// The temporary folder and the converter's name joined with one separator.
QString ConverterFilePath(const QString& temporary_folder);

struct ConverterFileResult {
  QString path;   // the converter file, ready to run, when error is empty
  QString error;  // why no converter file can be used
  bool ok() const { return error.isEmpty(); }
};

// Makes sure the converter file in the temporary folder holds exactly `bytes` before anything
// runs it. A file already there is used only when it is our own regular file with exactly these
// bytes that no one else may change; anything else at that name is replaced (a new file is
// written beside it and renamed over it).
ConverterFileResult MakeConverterAvailable(const QString& temporary_folder,
                                           const QByteArray& bytes = ConverterProgramBytes());

// True when the file at `path` is still the converter we wrote: our own regular file (not a
// link), not writable by others, with exactly `bytes`. Checked again before every conversion.
bool ConverterFileIsIntact(const QString& path, const QByteArray& bytes = ConverterProgramBytes());

// The converter's arguments for one conversion: it writes the JPEG beside its input.
QStringList ConversionArguments(const QString& temporary_png);

}  // namespace kestrova
