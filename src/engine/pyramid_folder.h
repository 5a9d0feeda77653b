#pragma once

#include "conversion_failure.h"
#include "pyramid_layouts.h"

#include <string>

namespace kestrova {

// Makes the folder of the plan's tiles in `output_folder` the pyramid's own before its tiles are
// written: a pyramid of the same layout that an earlier run left there is removed whole (a run
// with other tiles never leaves old ones beside the new), a folder that holds another layout's
// pyramid or files Kestrova did not write is refused and left as it is, and the folder is
// marked as this layout's. None on success, the reason otherwise: a folder that is in the way or
// cannot be made is kCannotCreate, a failed write of the mark has the system's kind.
FailureReason ClaimPyramidFolder(const std::string& output_folder, const PyramidPlan& plan);

// After a pyramid that failed before any tile was stored: removes the folder ClaimPyramidFolder
// made when it holds nothing but folders and its mark, so a refused picture leaves nothing.
void ReleaseEmptyPyramidFolder(const std::string& output_folder, const PyramidPlan& plan);

// The file in a pyramid's folder that says which layout the folder holds.
inline constexpr char kPyramidMarkerName[] = ".kestrova-pyramid";

}  // namespace kestrova
