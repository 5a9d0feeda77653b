/*
 * Claims the folder of a pyramid's tiles before they are written, and gives it up when nothing was
 * stored in it. ClaimPyramidFolder looks at what already stands at the plan's folder. Something
 * that is not a folder is refused, as is a folder that has files but no mark, or a mark of another
 * layout. An empty folder, or one marked with this layout, is removed (with any metadata file
 * outside it), made again and marked with the layout's name. That mark, read back by MarkedLayout,
 * is how a later claim tells an earlier run's pyramid from files it must not touch.
 */
#include "pyramid_folder.h"

#include "file_utils.h"
#include "part_file.h"
#include "tile_sink.h"  // JoinPath, MakeFolders

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace kestrova {
namespace {

// The layout named by the folder's marker; empty when there is none.
std::string MarkedLayout(const std::string& folder) {
  // The mark is read without following links; any read error, a missing file included, counts as
  // no mark.
  const FileContents marker =
      ReadRegularFile(JoinPath(folder, kPyramidMarkerName), 64, FollowLinks::kNo);
  return marker.error.empty() ? marker.bytes : std::string();
}

// An error, such as a folder that cannot be listed, gives false, so such a folder counts as not
// empty and is refused.
bool IsEmptyFolder(const std::string& folder) {
  std::error_code error;
  return std::filesystem::is_empty(folder, error) && !error;
}

// True when the tree holds no file but the pyramid's mark at its top.
bool HoldsOnlyFolders(const std::string& folder) {
  // Any error during the walk ends it with false, so a tree that cannot be fully read is never
  // removed.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Only the mark at the top is excused; a file of that name deeper down still counts as a
    // stored file.
    if (!it->is_directory(error) &&
        !(it.depth() == 0 && it->path().filename() == kPyramidMarkerName)) {
      return false;
    }
  }
  return !error;
}

}  // namespace

// Removal errors are ignored: a folder that cannot be removed is left as it is.
void ReleaseEmptyPyramidFolder(const std::string& output_folder, const PyramidPlan& plan) {
  const std::string folder = JoinPath(output_folder, plan.Folder());
  if (HoldsOnlyFolders(folder)) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
}

FailureReason ClaimPyramidFolder(const std::string& output_folder, const PyramidPlan& plan) {
  const auto refused = [](std::string why) {
    return FailureReason{FailureKind::kCannotCreate, std::move(why)};
  };
  const std::string folder = JoinPath(output_folder, plan.Folder());
  const std::string layout = PyramidLayoutName(plan.layout);
  struct stat status {};
  // lstat does not follow a link, so a link at the folder's path is not a folder and is refused.
  if (::lstat(folder.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      return refused(folder + " is in the way of the pyramid's folder and was left as it is");
    }
    const std::string marked = MarkedLayout(folder);
    // An unmarked folder with nothing in it is taken over like one marked with this layout.
    if (marked.empty() && !IsEmptyFolder(folder)) {
      return refused(folder +
                     " holds files Kestrova did not write for a pyramid and was left as it is; "
                     "give another -o, or remove it");
    }
    if (!marked.empty() && marked != layout) {
      return refused(folder + " holds the " + marked +
                     " pyramid of a picture of the same name and was left as it is; give "
                     "another -o to keep both, or remove it");
    }
    // The metadata goes first, so a pyramid never stands with its tiles half gone.
    if (const std::string metadata = plan.MetadataPath();
        !metadata.empty() && metadata.rfind(plan.Folder() + "/", 0) != 0) {
      ::unlink(JoinPath(output_folder, metadata).c_str());
    }
    // Removes the old tiles, the mark, and metadata that lies inside the folder (IIIF's info.json,
    // Zoomify's ImageProperties.xml).
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error) {
      return WriteFailed(error.value(), folder + ": the earlier pyramid could not be removed (" +
                                            error.message() + ")");
    }
  }
  if (FailureReason failure = MakeFolders(folder)) {
    return failure;
  }
  // The mark's bytes are exactly the layout's name, the text MarkedLayout compares on the next
  // claim.
  FailureReason failure =
      WriteBytesWhole(JoinPath(folder, kPyramidMarkerName),
                      reinterpret_cast<const std::uint8_t*>(layout.data()), layout.size());
  if (failure) {
    failure.text = folder + ": " + failure.text;
  }
  return failure;
}

}  // namespace kestrova
