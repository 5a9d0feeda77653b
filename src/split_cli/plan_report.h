#pragma once

#include "input_report.h"
#include "picture_splitter.h"  // PieceNamer
#include "pyramid_layouts.h"
#include "tile_plan.h"

#include <string>

namespace kestrova {

// What --dry-run prints of a picture's plan on standard output.

// The input's JSON line with each planned piece added as it is named, so the plan of a picture
// of many pieces is never held whole.
void PrintPlanJson(const InputReport& report, const TilePlan& plan, const PieceNamer& file);

// The picture's size, grid and pieces, one line each, for a person.
void PrintPlanForPeople(const InputReport& report, const TilePlan& plan, const PieceNamer& file);

// The pyramid's levels and the file that stands for it (`file`; empty: none), for a person.
void PrintPyramidPlanForPeople(const InputReport& report, const PyramidPlan& plan,
                               const std::string& file);

}  // namespace kestrova
