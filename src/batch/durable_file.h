#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrova {

// Flushes the folder itself, so a rename or removal in it survives a crash of the machine, not
// only of the program. Returns an error text, empty on success.
std::string SyncFolder(const std::filesystem::path& folder);

// Replaces the file at `path` with exactly these bytes, or leaves it as it was: the bytes go to a
// new file of their own beside it, reach the disk, and only then take the name. Returns an error
// text, empty on success.
std::string WriteFileDurably(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kestrova
