/*
 * Turns a name template into a list of parts, each either a run of literal text or a field with an
 * optional zero-padding width, and renders piece names from those parts. Parse reads the text
 * once. It refuses "/", stray braces, unknown fields and bad widths, and it takes the output
 * format from the extension of the literal text. Each field adds a marker byte to that text, so
 * the extension can never come from a field. On failure Parse clears the parts, so Render then
 * returns an empty name.
 */
#include "name_template.h"

#include <algorithm>
#include <cctype>

namespace kestrova {

namespace {

// Zero padding past this many digits asks for names no file system takes.
constexpr int kMaxFieldWidth = 20;

// Each char is cast to unsigned char before std::tolower, because passing a negative char to it is
// undefined.
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The extension is whatever follows the last dot, compared without regard to case. For example,
// "x.JPEG" gives kJpeg. A name with no dot has an empty extension, and in that case `format` is
// left unchanged.
bool FormatFromName(const std::string& name, PieceFormat& format) {
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : Lowered(name.substr(dot + 1));
  if (extension == "png") {
    format = PieceFormat::kPng;
  } else if (extension == "jpg" || extension == "jpeg") {
    format = PieceFormat::kJpeg;
  } else if (extension == "webp") {
    format = PieceFormat::kWebp;
  } else {
    return false;
  }
  return true;
}

// The width counts digits only, and the sign is added after padding. Padded(-7, 3) gives "-007". A
// longer number is never cut: Padded(12345, 2) gives "12345".
std::string Padded(long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return value < 0 ? "-" + digits : digits;
}

}  // namespace

NameTemplate NameTemplate::Parse(const std::string& text) {
  NameTemplate result;
  // The lambda returns a copy of `result` with the error set and the parts cleared, so each
  // `return fail(...)` hands back the refusal.
  auto fail = [&result](std::string reason) {
    result.error_ = std::move(reason);
    result.parts_.clear();
    return result;
  };
  if (text.empty()) {
    return fail("the name template is empty");
  }
  if (text.find('/') != std::string::npos) {
    return fail("the name template may not contain \"/\"");
  }
  std::string literal;  // the text as written, fields left out, to find the extension
  std::size_t i = 0;
  // Consecutive literal characters are merged into one kText part. Each character is also added to
  // `literal`, from which the extension is found.
  auto add_text = [&result, &literal](char c) {
    if (result.parts_.empty() || result.parts_.back().field != Field::kText) {
      result.parts_.push_back({Field::kText, {}, 0});
    }
    result.parts_.back().text += c;
    literal += c;
  };
  while (i < text.size()) {
    const char c = text[i];
    // A doubled brace becomes one literal brace, so "{{n}}" renders as "{n}". This test comes
    // before the lone-"}" check so that "}}" is not refused as unmatched.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      add_text(c);
      i += 2;
      continue;
    }
    if (c == '}') {
      return fail("unmatched \"}\" in the name template");
    }
    if (c != '{') {
      add_text(c);
      ++i;
      continue;
    }
    // A field ends at the first "}" after its "{". For "{a{b}", the name becomes "a{b", which is
    // refused as an unknown field.
    const std::size_t close = text.find('}', i);
    if (close == std::string::npos) {
      return fail("unclosed \"{\" in the name template");
    }
    const std::string inside = text.substr(i + 1, close - i - 1);
    const std::size_t colon = inside.find(':');
    const std::string name = inside.substr(0, colon);
    Part part;
    if (name == "base") {
      part.field = Field::kBase;
    } else if (name == "n") {
      part.field = Field::kN;
    } else if (name == "row") {
      part.field = Field::kRow;
    } else if (name == "col") {
      part.field = Field::kCol;
    } else if (name == "x") {
      part.field = Field::kX;
    } else if (name == "y") {
      part.field = Field::kY;
    } else {
      return fail("unknown field {" + name + "} in the name template");
    }
    if (colon != std::string::npos) {
      const std::string width = inside.substr(colon + 1);
      // A width must be one or two digits and at most kMaxFieldWidth. "{n:04}" gives 4. "{n:}",
      // "{n:123}", "{n:25}" and "{base:3}" are all refused. Because the digits are checked first,
      // stoi here never throws.
      const bool digits = !width.empty() && width.size() <= 2 &&
                          std::all_of(width.begin(), width.end(),
                                      [](unsigned char d) { return std::isdigit(d) != 0; });
      if (part.field == Field::kBase || !digits || std::stoi(width) > kMaxFieldWidth) {
        return fail("bad width in {" + inside + "}: a number field takes a width such as {n:04}");
      }
      part.width = std::stoi(width);
    }
    result.parts_.push_back(part);
    literal += '\x01';  // a field: never part of the extension
    i = close + 1;
  }
  // For example, "{n}.png" leaves the literal "\x01.png" and gives kPng. "photo.{n}" is refused.
  if (!FormatFromName(literal, result.format_) ||
      literal.find('\x01', literal.rfind('.')) != std::string::npos) {
    return fail("the name template must end in .png, .jpg, .jpeg or .webp");
  }
  return result;
}

// Parts are appended in order, and a width of 0 means no padding. With base "cat" and n 7,
// "{base}_{n:04}.png" gives "cat_0007.png".
std::string NameTemplate::Render(const PieceNameFields& fields) const {
  std::string name;
  for (const Part& part : parts_) {
    switch (part.field) {
      case Field::kText:
        name += part.text;
        break;
      case Field::kBase:
        name += fields.base;
        break;
      case Field::kN:
        name += Padded(fields.n, part.width);
        break;
      case Field::kRow:
        name += Padded(fields.row, part.width);
        break;
      case Field::kCol:
        name += Padded(fields.col, part.width);
        break;
      case Field::kX:
        name += Padded(fields.x, part.width);
        break;
      case Field::kY:
        name += Padded(fields.y, part.width);
        break;
    }
  }
  return name;
}

bool NameTemplate::NamesEveryPiece() const {
  auto has = [this](Field field) {
    return std::any_of(parts_.begin(), parts_.end(),
                       [field](const Part& part) { return part.field == field; });
  };
  return has(Field::kN) ||
         ((has(Field::kRow) || has(Field::kY)) && (has(Field::kCol) || has(Field::kX)));
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // The check dot > 0 keeps a name that starts with a dot whole, so ".hidden" stays ".hidden".
  // Only "/" is treated as a folder separator, so "a/b/" gives "".
  if (dot != std::string::npos && dot > 0) {
    name.erase(dot);
  }
  return name;
}

}  // namespace kestrova
