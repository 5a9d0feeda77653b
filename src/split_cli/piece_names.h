#pragma once

#include "name_template.h"
#include "picture_splitter.h"  // PieceNamer
#include "pyramid_job.h"
#include "split_options.h"
#include "tile_plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// The names kestrova-split gives what it writes: each piece's file, each picture's zip, each
// pyramid; and the checks, before anything is written, that no two of them meet and that none
// would leave -o.
class PieceNames {
 public:
  PieceNames(const SplitCommandOptions& options, const PyramidJob& pyramid);

  const NameTemplate& Template() const { return template_; }
  // The file of each piece of the input, made when asked for: the window's names under
  // --via-jpeg unless --name asks for others. `plan` must outlive the namer.
  PieceNamer Namer(const std::string& path, const TilePlan& plan) const;
  // A file of the output folder as the records and zips name it: relative to -o.
  std::string RelativeToOutput(const std::string& file) const;
  // The zip that holds the picture's pieces under --container zip.
  std::string ZipFile(const std::string& path) const;

  // The first input whose pyramid would not be a plain name inside -o, told for a person; empty
  // if none. A pyramid is named after its picture, and "..png" would put it into -o's parent.
  std::string RefusedPyramidName(const std::vector<std::string>& paths) const;
  // The first file two pieces (or containers) of the run would both write, told for a person;
  // empty if none. `plans` has one entry per path; an input without one (it cannot be read)
  // names nothing, and a pyramid's plan only says that it can. Names
  // are compared as the bytes the writers create; the search holds a hash of each, not the
  // names themselves, and names the pieces again only where two hashes meet.
  std::string FindCollision(const std::vector<std::string>& paths,
                            const std::vector<std::optional<TilePlan>>& plans) const;

 private:
  // A piece's name as the collision search compares it: the file's bytes as written, or, when
  // each picture's pieces go to a zip of their own, that name within its picture.
  std::uint64_t Hash(const std::string& file, std::size_t input) const;

  const SplitCommandOptions& options_;
  const PyramidJob& pyramid_;
  const NameTemplate template_;
};

}  // namespace kestrova
