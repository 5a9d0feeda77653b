#pragma once

#include <QImage>

namespace kestrova::assets {

// The example pictures shipped in the program's Samples folder. Each one shows something a user
// (or a tester) wants to see when cutting pictures into pieces.

// 6x4 numbered cells: after a split the pieces' numbers show whether the order is right.
QImage DrawTestChart();

// A procedural mountain lake: a photograph-like picture to try the split on.
QImage DrawMountainLake();

// Translucent shapes and a soft shadow on a transparent background.
QImage DrawTransparentLogo();

// A large sunset panorama, big enough that the progress bar has time to move.
QImage DrawLargePanorama();

// 16-bit greyscale ripples at an odd size, so remainder pixels are dropped on most grids.
QImage DrawGreyRipples();

}  // namespace kestrova::assets
