#pragma once

#include "icon_container.h"

#include <QImage>

namespace kestrova::assets {

// The application icon at one size: a small landscape cut by a grid into tiles, one tile
// lifted out of its place. Drawn as vectors at every size so small icons stay sharp.
QImage DrawApplicationIcon(int size);

// The 32x32 pointing hand shown over push buttons; its hot spot is the tip of the index finger.
IconPicture DrawHandCursor();

// The 32x32 up/down arrow shown while a list row is dragged to a new place.
QImage DrawDragIcon();

}  // namespace kestrova::assets
