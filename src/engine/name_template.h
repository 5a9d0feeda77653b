#pragma once

#include <string>
#include <vector>

namespace kestrova {

// The kinds of file a piece can be written as, chosen by the name's extension.
enum class PieceFormat { kPng, kJpeg, kWebp };

// What a piece's name is made of.
struct PieceNameFields {
  std::string base;  // the input's file name without its last extension
  long long n = 1;   // counted from the run's start number
  int row = 0;       // from 0
  int col = 0;
  int x = 0;  // the piece's top left pixel in the picture
  int y = 0;
};

// A name like "{base}_{n:04}.png": literal text and the fields {base}, {n}, {row}, {col}, {x}
// and {y}, a number field optionally zero padded to a width ("{n:04}"); "{{" and "}}" stand for
// braces. The name may not contain "/".
class NameTemplate {
 public:
  // The template, or why the text is not one (error() not empty).
  static NameTemplate Parse(const std::string& text);

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  PieceFormat format() const { return format_; }
  std::string Render(const PieceNameFields& fields) const;
  // True when no two pieces of one picture get the same name: the name has {n}, or a row
  // ({row} or {y}) and a column ({col} or {x}).
  bool NamesEveryPiece() const;

 private:
  enum class Field { kText, kBase, kN, kRow, kCol, kX, kY };
  struct Part {
    Field field = Field::kText;
    std::string text;
    int width = 0;  // zero padding of a number
  };

  std::vector<Part> parts_;
  PieceFormat format_ = PieceFormat::kPng;
  std::string error_;
};

inline constexpr char kDefaultNameTemplate[] = "{base}_{n:04}.png";

// The file name without its folder and last extension ("a/photo.tar.png" -> "photo.tar").
std::string BaseNameOf(const std::string& path);

}  // namespace kestrova
