#pragma once

#include <QString>
#include <QStringList>

namespace kestrova {

// The paths the program was started with ("kestrova PATH..."; the file manager's "Open With"
// hands over absolute paths): every argument after the program's name, a relative one taken
// from the working folder and a "file:" address turned into its local path. Qt's own options
// are gone from the arguments before they get here.
QStringList PathsFromArguments(const QStringList& arguments, const QString& working_folder);

}  // namespace kestrova
