/*
 * Builds the output path for each piece of each input, and finds, before anything is written, two
 * inputs or pieces that would write the same file, zip or pyramid. Namer returns a function from
 * piece index to path; FindCollision and the splitting both use it. FindCollision hashes every
 * planned piece's name in the form it will be written and sorts the hashes. It then compares real
 * names only for neighbours with equal hashes, so it never compares every pair of names. A
 * PieceNames object holds references to the options and the pyramid job, and its namers capture
 * it, so all of these must outlive the namers.
 */
#include "piece_names.h"

#include "file_utils.h"
#include "piece_writer.h"  // FileNameAsWritten
#include "tile_sink.h"  // JoinPath
#include "split_inputs.h"  // PieceName
#include "words.h"

#include <QFile>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

namespace kestrova {

// The name template is parsed once here; each namer then only renders it.
PieceNames::PieceNames(const SplitCommandOptions& options, const PyramidJob& pyramid)
    : options_(options), pyramid_(pyramid), template_(NameTemplate::Parse(options.name_template)) {}

PieceNamer PieceNames::Namer(const std::string& path, const TilePlan& plan) const {
  // With --via-jpeg and the default template, pieces take PieceName's numbering of the base name.
  // Example: with start 1, piece 0 is numbered 1. In every other case the template is filled in
  // with the tile's row, column and source position from the plan.
  if (options_.via_jpeg && options_.name_template == std::string(kDefaultNameTemplate)) {
    return
        [this, base = BaseName(QFile::decodeName(QByteArray::fromStdString(path)))](long long j) {
          return JoinPath(options_.output_folder,
                          QFile::encodeName(PieceName(base, options_.start + j)).toStdString());
        };
  }
  // The namer keeps a reference to `plan`, so the plan must outlive the namer.
  return [this, base = BaseNameOf(path), &plan](long long j) {
    const PlannedTile tile = plan.Tile(j);
    PieceNameFields fields;
    fields.base = base;
    fields.n = options_.start + j;
    fields.row = tile.row;
    fields.col = tile.col;
    fields.x = tile.source.x;
    fields.y = tile.source.y;
    return JoinPath(options_.output_folder, template_.Render(fields));
  };
}

std::string PieceNames::RelativeToOutput(const std::string& file) const {
  // Joining an empty name gives the folder in the form it takes before a file name. A path that
  // starts with it loses that prefix; any other path comes back unchanged.
  const std::string folder = JoinPath(options_.output_folder, "");
  return file.rfind(folder, 0) == 0 ? file.substr(folder.size()) : file;
}

std::string PieceNames::ZipFile(const std::string& path) const {
  return JoinPath(options_.output_folder, BaseNameOf(path) + ".zip");
}

// With zips, the input's index is mixed into the hash, so equal names inside different inputs'
// zips usually hash apart. FindCollision still checks the inputs, because their hashes can still
// match.
std::uint64_t PieceNames::Hash(const std::string& file, std::size_t input) const {
  const std::uint64_t hash = std::hash<std::string>()(FileNameAsWritten(file));
  return options_.zip_container ? hash ^ (input * 0x9e3779b97f4a7c15ull) : hash;
}

// Only with --pyramid: returns a message for the first input whose base name PlainNameProblem
// objects to, and an empty string when none does.
std::string PieceNames::RefusedPyramidName(const std::vector<std::string>& paths) const {
  if (!options_.pyramid) {
    return {};
  }
  for (const std::string& path : paths) {
    const std::string name = BaseNameOf(path);
    if (std::string problem = PlainNameProblem(name); !problem.empty()) {
      return path + ": its pyramid would be named \"" + name + "\", which " + problem +
             "; give the picture another name";
    }
  }
  return {};
}

std::string PieceNames::FindCollision(const std::vector<std::string>& paths,
                                      const std::vector<std::optional<TilePlan>>& plans) const {
  struct Owner {
    std::uint64_t hash;
    std::size_t input;
    long long piece;
  };
  std::vector<Owner> owners;
  std::map<std::string, std::size_t> containers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!plans[i]) {
      continue;
    }
    // Each input gets one zip or pyramid, and a second input with the same container name fails at
    // once. Pyramid inputs are checked by their pyramid's name alone, and their piece names are
    // not collected.
    if (options_.pyramid || options_.zip_container) {
      const std::string container = options_.pyramid ? pyramid_.Name(paths[i]) : ZipFile(paths[i]);
      const auto [found, added] = containers.emplace(container, i);
      if (!added) {
        return paths[found->second] + " and " + paths[i] + " would both write " +
               (options_.pyramid ? "the pyramid " : "") + container;
      }
      if (options_.pyramid) {
        continue;
      }
    }
    const PieceNamer file = Namer(paths[i], *plans[i]);
    // A plan that is not ok adds no pieces.
    for (long long j = 0; plans[i]->ok() && j < plans[i]->TileCount(); ++j) {
      owners.push_back({Hash(file(j), i), i, j});
    }
  }
  // Sorting by hash, then input, then piece puts equal hashes side by side in a fixed order, so
  // only neighbours are compared and the same pair is reported on every run.
  std::sort(owners.begin(), owners.end(), [](const Owner& a, const Owner& b) {
    return std::tie(a.hash, a.input, a.piece) < std::tie(b.hash, b.input, b.piece);
  });
  for (std::size_t k = 1; k < owners.size(); ++k) {
    const Owner& first = owners[k - 1];
    const Owner& second = owners[k];
    // Pieces in zips of their own meet only their picture's other pieces.
    if (first.hash != second.hash || (options_.zip_container && first.input != second.input)) {
      continue;
    }
    const std::string file = Namer(paths[first.input], *plans[first.input])(first.piece);
    // Different names can share a hash, so both names are rebuilt and compared as written before a
    // clash is reported.
    if (FileNameAsWritten(file) !=
        FileNameAsWritten(Namer(paths[second.input], *plans[second.input])(second.piece))) {
      continue;
    }
    if (first.input == second.input) {
      return "--name gives two pieces of " + paths[first.input] + " the same file " + file;
    }
    return paths[first.input] + " and " + paths[second.input] + " would both write " + file;
  }
  return {};
}

}  // namespace kestrova
