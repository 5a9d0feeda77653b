/*
 * Parses a colour a user types into 8-bit RGBA, and writes one back as hex. ParseColour trims
 * spaces and tabs, lowers the case, then picks one reader by how the text starts: '#' goes to
 * FromHex, an "rgb(" or "rgba(" prefix to FromChannels with CSS ranges, a leading digit to
 * FromChannels in its plain 0-255 form, and anything else to FromName. FromChannels splits the
 * text with Words and reads each word through Channel, Alpha or Byte, which all use Number. If any
 * reader rejects its text, the whole parse is empty.
 */
#include "colour.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace kestrova {

namespace {

struct NamedColour {
  std::string_view name;
  std::uint32_t rgb;
};

// The named colours of CSS Color Module Level 4 (the SVG 1.1 names and rebeccapurple).
constexpr NamedColour kNamedColours[] = {
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

// Each char reaches std::tolower as an unsigned char, because a negative char value is outside
// what tolower accepts.
std::string Lowered(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// Strips only spaces and tabs from both ends, so "\t red " gives "red". Text made only of those
// gives an empty string, which ParseColour refuses.
std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// Only lower-case letters count, which works because ParseColour lowers the text first. Any other
// character gives -1 and makes FromHex fail.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Compares the lowered text exactly, searching the table from its start. For rebeccapurple,
// 0x663399 splits into r 0x66, g 0x33 and b 0x99, because each cast to uint8_t keeps the low 8
// bits of the shift.
std::optional<Rgba8> FromName(const std::string& name) {
  if (name == "none" || name == "transparent") {
    return Rgba8{0, 0, 0, 0};
  }
  for (const NamedColour& named : kNamedColours) {
    if (named.name == name) {
      return Rgba8{static_cast<std::uint8_t>(named.rgb >> 16),
                   static_cast<std::uint8_t>(named.rgb >> 8), static_cast<std::uint8_t>(named.rgb),
                   255};
    }
  }
  return std::nullopt;
}

// "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa", lower case.
std::optional<Rgba8> FromHex(const std::string& hex) {
  std::vector<int> digits;
  for (char c : hex) {
    if (HexDigit(c) < 0) {
      return std::nullopt;
    }
    digits.push_back(HexDigit(c));
  }
  std::uint8_t channels[4] = {0, 0, 0, 255};
  // Short forms repeat each digit, so multiplying by 17 gives the byte: "#f80" is 255, 136, 0.
  // With 3 or 6 digits the alpha keeps its starting 255. Any other count fails, including none at
  // all.
  if (digits.size() == 3 || digits.size() == 4) {
    for (std::size_t i = 0; i < digits.size(); ++i) {
      channels[i] = static_cast<std::uint8_t>(digits[i] * 17);
    }
  } else if (digits.size() == 6 || digits.size() == 8) {
    for (std::size_t i = 0; i < digits.size() / 2; ++i) {
      channels[i] = static_cast<std::uint8_t>(digits[2 * i] * 16 + digits[2 * i + 1]);
    }
  } else {
    return std::nullopt;
  }
  return Rgba8{channels[0], channels[1], channels[2], channels[3]};
}

// A number with an optional fraction, and a "%" when `percent` may be.
std::optional<double> Number(const std::string& text, bool& percent) {
  // Only unsigned decimals pass: no sign, exponent or space, at most one point, and not a lone
  // point. So "5." and ".5" are read, but "-1" and "1e2" are not. `percent` reports whether a
  // trailing "%" was removed.
  std::string digits = text;
  percent = !digits.empty() && digits.back() == '%';
  if (percent) {
    digits.pop_back();
  }
  if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(digits.begin(), digits.end(), '.') > 1 || digits == ".") {
    return std::nullopt;
  }
  return std::strtod(digits.c_str(), nullptr);
}

std::optional<std::uint8_t> Channel(const std::string& text) {
  bool percent = false;
  const std::optional<double> value = Number(text, percent);
  // A percentage maps 100% to 255, so "50%" gives 127.5, which lround makes 128. Values above 255
  // are refused, not clamped.
  const double scaled = percent ? *value * 255.0 / 100.0 : value.value_or(0);
  if (!value || scaled > 255.0) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(std::lround(scaled));
}

std::optional<std::uint8_t> Alpha(const std::string& text) {
  bool percent = false;
  const std::optional<double> value = Number(text, percent);
  // Alpha is a fraction of 1, or a percentage, scaled to 255: "0.5" and "50%" both give 128.
  // Anything above 1 is refused.
  const double fraction = percent ? *value / 100.0 : value.value_or(0);
  if (!value || fraction > 1.0) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(std::lround(fraction * 255.0));
}

// 0-255 in decimal digits, as "R,G,B[,A]" takes each.
std::optional<std::uint8_t> Byte(const std::string& text) {
  // Allows at most three decimal digits with no point or "%", so Channel sees only whole numbers
  // and refuses those above 255, such as "256".
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return Channel(text);
}

// The words of "255, 0, 0", "255 0 0" or "255 0 0 / 50%"; the alpha after "/" comes last.
std::vector<std::string> Words(const std::string& text, bool& slash) {
  std::vector<std::string> words;
  std::string word;
  slash = false;
  // With any comma in the text, only commas split. Spaces are dropped, empty words are kept (so
  // "1,,2" fails later), and a '/' stays inside its word, where Number rejects it. Without commas,
  // runs of spaces and a '/' each end a word, and `slash` records the '/'.
  const bool commas = text.find(',') != std::string::npos;
  auto end_word = [&] {
    if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  };
  for (char c : text) {
    if (commas ? c == ',' : c == ' ' || c == '/') {
      if (commas) {
        words.push_back(Trimmed(word));
        word.clear();
      } else {
        end_word();
      }
      slash = slash || c == '/';
    } else if (!commas || c != ' ') {
      word += c;
    }
  }
  if (commas) {
    words.push_back(Trimmed(word));
  } else {
    end_word();
  }
  return words;
}

// The inside of "rgb(...)" or "rgba(...)", or plain "R,G,B[,A]" (`plain`: 0-255 only).
std::optional<Rgba8> FromChannels(const std::string& text, bool plain) {
  bool slash = false;
  const std::vector<std::string> words = Words(text, slash);
  if (words.size() != 3 && words.size() != 4) {
    return std::nullopt;
  }
  // A slash needs the space form with exactly four words. Four space-separated words with no slash
  // are accepted too, and three words leave the alpha at 255.
  if (slash && (words.size() != 4 || text.find(',') != std::string::npos)) {
    return std::nullopt;
  }
  Rgba8 colour;
  std::uint8_t* channels[3] = {&colour.r, &colour.g, &colour.b};
  for (int i = 0; i < 3; ++i) {
    const std::optional<std::uint8_t> channel = plain ? Byte(words[i]) : Channel(words[i]);
    if (!channel) {
      return std::nullopt;
    }
    *channels[i] = *channel;
  }
  if (words.size() == 4) {
    // In the plain form the alpha is a 0-255 byte like the other channels, so "255,0,0,128" has
    // alpha 128, where rgb() would need "0.5".
    const std::optional<std::uint8_t> alpha = plain ? Byte(words[3]) : Alpha(words[3]);
    if (!alpha) {
      return std::nullopt;
    }
    colour.a = *alpha;
  }
  return colour;
}

}  // namespace

// Writes all four channels, alpha included, as lower-case pairs: {255, 0, 0, 128} gives
// "#ff000080".
std::string HexColour(Rgba8 colour) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "#";
  for (std::uint8_t channel : {colour.r, colour.g, colour.b, colour.a}) {
    text += kDigits[channel >> 4];
    text += kDigits[channel & 15];
  }
  return text;
}

std::optional<Rgba8> ParseColour(const std::string& text) {
  const std::string colour = Lowered(Trimmed(text));
  if (colour.empty()) {
    return std::nullopt;
  }
  if (colour[0] == '#') {
    return FromHex(colour.substr(1));
  }
  // Only the final ')' is checked. The text between the prefix and it goes to FromChannels, so
  // "rgb(1,2,3)" passes "1,2,3".
  for (const std::string_view function : {"rgba(", "rgb("}) {
    if (colour.rfind(function, 0) == 0) {
      if (colour.back() != ')') {
        return std::nullopt;
      }
      return FromChannels(colour.substr(function.size(), colour.size() - function.size() - 1),
                          false);
    }
  }
  // A leading digit picks the plain form, which also splits on spaces, so "255 0 0" parses like
  // "255,0,0". Any other text, including an unknown word, falls to the name table.
  if (std::isdigit(static_cast<unsigned char>(colour[0])) != 0) {
    return FromChannels(colour, true);
  }
  return FromName(colour);
}

}  // namespace kestrova
