#pragma once

#include <QIcon>
#include <QString>

#include <cstdint>
#include <functional>

class QWidget;

namespace kestrova {

// The application title that message boxes show: the product name without its last word, and
// without further words while it is longer than 40 characters. A name of one word stays whole.
QString DeriveApplicationTitle(const QString& product_name);

// The optional skin: when program_folder + "/x/o.cjs" is a file, turns the window and its frames,
// labels, option buttons and check boxes (designed white) to the button-face colour, then applies
// the file as the window's style sheet. Without the file nothing changes. Raises RaisedError when
// the file is there but cannot be read or is not text; the colours may have changed by then.
void ApplyAppearance(QWidget& window, const QString& program_folder);

// The application icon in its four sizes (32, 48, 128 and 256 pixels).
QIcon ApplicationIcon();

// About one start in a hundred opens the maker's web site: draws one number r in [0, 1) and opens
// kWebSiteAddress with open_address when floor(r * 100) + 1 is 7. Returns whether it opened.
bool OpenWebSiteByChance(const std::function<double()>& draw,
                         const std::function<void(const QString&)>& open_address);

// Numbers in [0, 1) from a generator seeded with `seed`; the same seed gives the same numbers.
std::function<double()> SeededDraw(std::uint32_t seed);

// SeededDraw seeded with the bits of the seconds since midnight.
std::function<double()> TimerSeededDraw();

}  // namespace kestrova
