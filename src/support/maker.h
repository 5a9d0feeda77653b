#pragma once

#include <QString>

namespace kestrova {

// Who made Kestrova and where users reach them. One place, so a rebrand touches one file.
inline constexpr char kProductName[] = "Kestrova";
inline constexpr char kSupportAddress[] = "support@marrowby.example";
inline constexpr char kWebSiteAddress[] = "https://www.marrowby.example/kestrova";

}  // namespace kestrova
