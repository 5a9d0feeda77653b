#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace kestrova {

// The last bytes a PNG reader has taken from its file, so the end chunk's checksum, which
// libspng leaves unread, can be checked.
class PngTail {
 public:
  void Remember(const unsigned char* data, std::size_t length) {
    const std::size_t kept = last_bytes_.size();
    if (length >= kept) {
      std::memcpy(last_bytes_.data(), data + length - kept, kept);
    } else {
      std::memmove(last_bytes_.data(), last_bytes_.data() + length, kept - length);
      std::memcpy(last_bytes_.data() + kept - length, data, length);
    }
  }

  // The last eight bytes read: after libspng read the chunks before the picture data, the length
  // and type of the first IDAT chunk.
  const std::array<unsigned char, 8>& last_bytes() const { return last_bytes_; }

  // True when what was read ends with a whole IEND chunk. When only its checksum is missing,
  // read_four(destination) reads the next four bytes through the reader (which remembers them
  // here); it returns true when it could.
  template <typename ReadFour>
  bool EndsWithWholeEndChunk(ReadFour read_four) {
    static constexpr std::array<unsigned char, 8> kEndChunkTail = {'I',  'E',  'N',  'D',
                                                                   0xae, 0x42, 0x60, 0x82};
    if (last_bytes_ == kEndChunkTail) {
      return true;
    }
    std::array<unsigned char, 4> crc{};
    return std::equal(last_bytes_.begin() + 4, last_bytes_.end(), kEndChunkTail.begin()) &&
           read_four(crc.data()) && last_bytes_ == kEndChunkTail;
  }

 private:
  std::array<unsigned char, 8> last_bytes_{};
};

}  // namespace kestrova
