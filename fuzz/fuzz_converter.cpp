// libFuzzer target over the converter's whole read-and-write path, in memory.
//
// Plain byte mutations almost never get past a PNG's chunk checksums or its deflate stream, so
// the custom mutator below also works one level up: it repairs the checksums after a mutation,
// or inflates the image data, mutates the raw scanlines (and the header fields) and deflates
// them again. Some plain mutations stay so that damaged checksums and streams are tried too, and
// so that inputs in other formats are mutated as they are.

#include "picture_to_jpeg.h"

#include <zlib.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

constexpr std::size_t kSignatureSize = 8;
// Raw scanlines are kept small so that one run stays quick; deflate bombs come from the byte
// mutations instead.
constexpr std::size_t kMaxRawBytes = 1 << 20;

std::uint32_t ReadBig(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void WriteBig(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

struct Chunk {
  std::size_t start;  // offset of the length field
  std::uint32_t length;
};

// The chunks that lie whole inside the bytes; stops at the first that does not.
std::vector<Chunk> Chunks(const std::uint8_t* data, std::size_t size) {
  std::vector<Chunk> chunks;
  std::size_t at = kSignatureSize;
  while (at + 12 <= size) {
    const std::uint32_t length = ReadBig(data + at);
    if (length > size - at - 12) {
      break;
    }
    chunks.push_back({at, length});
    at += 12 + std::size_t{length};
  }
  return chunks;
}

void RepairChecksums(std::uint8_t* data, std::size_t size) {
  for (const Chunk& chunk : Chunks(data, size)) {
    const std::uint8_t* typed = data + chunk.start + 4;
    const auto crc = static_cast<std::uint32_t>(crc32(0, typed, 4 + chunk.length));
    WriteBig(data + chunk.start + 8 + chunk.length, crc);
  }
}

bool IsIdat(const std::uint8_t* data, const Chunk& chunk) {
  return std::memcmp(data + chunk.start + 4, "IDAT", 4) == 0;
}

bool IsIhdr(const std::uint8_t* data, const Chunk& chunk) {
  return std::memcmp(data + chunk.start + 4, "IHDR", 4) == 0 && chunk.length == 13;
}

// Inflates the image data, mutates it (and maybe the header), deflates it again into one IDAT
// chunk. Returns 0 when the input has no usable structure.
std::size_t MutateImageData(std::uint8_t* data, std::size_t size, std::size_t max_size,
                            std::minstd_rand& random) {
  const std::vector<Chunk> chunks = Chunks(data, size);
  std::vector<std::uint8_t> compressed;
  std::size_t first_idat = 0;
  std::size_t last_idat = 0;
  bool found = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (IsIdat(data, chunks[i])) {
      if (!found) {
        first_idat = i;
      }
      found = true;
      last_idat = i;
      const std::uint8_t* body = data + chunks[i].start + 8;
      compressed.insert(compressed.end(), body, body + chunks[i].length);
    }
  }
  if (!found) {
    return 0;
  }

  std::vector<std::uint8_t> raw(kMaxRawBytes);
  uLongf raw_size = raw.size();
  // A partial inflate is fine: whatever came out is mutated and deflated again.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    return 0;
  }
  stream.next_in = compressed.data();
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = raw.data();
  stream.avail_out = static_cast<uInt>(raw.size());
  inflate(&stream, Z_FINISH);
  raw_size = stream.total_out;
  inflateEnd(&stream);

  raw.resize(raw_size);
  const std::size_t grown = std::min<std::size_t>(kMaxRawBytes, raw_size + raw_size / 4 + 64);
  raw.resize(grown);
  raw.resize(LLVMFuzzerMutate(raw.data(), raw_size, grown));

  std::vector<std::uint8_t> deflated(compressBound(raw.size()));
  uLongf deflated_size = deflated.size();
  if (compress2(deflated.data(), &deflated_size, raw.data(), raw.size(),
                static_cast<int>(random() % 10)) != Z_OK) {
    return 0;
  }
  deflated.resize(deflated_size);

  std::vector<std::uint8_t> out(data, data + chunks[first_idat].start);
  // Now and then the header's fields change too: sides, depth, colour type, interlace.
  if (random() % 3 == 0) {
    for (const Chunk& chunk : chunks) {
      if (IsIhdr(data, chunk) && chunk.start + 8 + 13 <= out.size()) {
        std::uint8_t* fields = out.data() + chunk.start + 8;
        const std::size_t changed = LLVMFuzzerMutate(fields, 13, 13);
        (void)changed;  // the header keeps its 13 bytes whatever the mutation did
      }
    }
  }
  std::uint8_t length[4];
  WriteBig(length, static_cast<std::uint32_t>(deflated.size()));
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), {'I', 'D', 'A', 'T'});
  out.insert(out.end(), deflated.begin(), deflated.end());
  out.insert(out.end(), 4, 0);  // checksum, repaired below
  const std::size_t tail = chunks[last_idat].start + 12 + chunks[last_idat].length;
  out.insert(out.end(), data + tail, data + size);
  if (out.size() > max_size) {
    return 0;
  }
  RepairChecksums(out.data(), out.size());
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// True when libjpeg reads the picture to its last row as RGB without an error (warnings, such
// as data after the end marker, are not errors).
bool DecodesWhole(const std::vector<unsigned char>& jpeg) {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
  };
  failure.manager.output_message = [](j_common_ptr) {};
  // Kept outside this frame: nothing with a destructor may change between setjmp and longjmp.
  static std::vector<unsigned char> row;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  row.resize(std::size_t{info.output_width} * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  const bool whole = info.output_width > 0 && info.output_height > 0;
  jpeg_destroy_decompress(&info);
  return whole;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  switch (random() % 4) {
    case 0:
      return LLVMFuzzerMutate(data, size, max_size);
    case 1: {
      const std::size_t mutated = LLVMFuzzerMutate(data, size, max_size);
      RepairChecksums(data, mutated);
      return mutated;
    }
    default: {
      if (const std::size_t mutated = MutateImageData(data, size, max_size, random)) {
        return mutated;
      }
      const std::size_t fallback = LLVMFuzzerMutate(data, size, max_size);
      RepairChecksums(data, fallback);
      return fallback;
    }
  }
}

// Built twice: over the PNG conversion, and over the conversion of every format the converter
// reads (KESTROVA_FUZZ_ALL_FORMATS), which tells the format from the first bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);
#ifdef KESTROVA_FUZZ_ALL_FORMATS
  const kestrova::JpegBytesResult result = kestrova::ConvertBytesToJpeg(input);
#else
  const kestrova::JpegBytesResult result = kestrova::ConvertPngBytesToJpeg(input);
#endif
  // A conversion either gives a JPEG the cutter can read through or a reason and nothing else.
  // (A JPEG input may be copied as it is, bytes after its end marker included.)
  if (result.ok) {
    if (!result.reason.empty() || !DecodesWhole(result.jpeg)) {
      __builtin_trap();
    }
  } else if (result.reason.empty() || !result.jpeg.empty()) {
    __builtin_trap();
  }
  return 0;
}
