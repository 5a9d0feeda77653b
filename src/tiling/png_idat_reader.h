#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

// Why a PNG whose end chunk is missing or incomplete is refused.
inline constexpr char kPngEndChunkDamaged[] = "end chunk is cut short or damaged";

// A PNG header's fields that the picture data depends on.
struct PngHeaderFields {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 8;
  std::uint8_t colour_type = 2;
};

// Reads the rows of a PNG that is not interlaced straight from its IDAT chunks: ISA-L inflates
// them a row at a time as the rows are asked for, and the rows are unfiltered here.
// It refuses what libspng refuses there, with libspng's error codes, so a picture reads the same
// whichever reader took it: a damaged checksum or length, a data stream that is damaged or ends
// early, an unknown filter.
class PngIdatReader {
 public:
  // `file` stands just after the header of the first IDAT chunk, whose data is `chunk_length`
  // bytes long.
  PngIdatReader(std::FILE* file, const PngHeaderFields& header, std::uint32_t chunk_length);
  ~PngIdatReader();
  PngIdatReader(const PngIdatReader&) = delete;
  PngIdatReader& operator=(const PngIdatReader&) = delete;

  // Bytes of a row as stored: samples below 8 bits packed, high bits first.
  std::size_t row_bytes() const { return row_bytes_; }

  // Reads the first row's filter; 0 or a libspng error code.
  int Start();
  // The next row, unfiltered, into `row` (row_bytes()); 0 or a libspng error code. After the
  // last row the rest of its chunk is read too.
  int ReadRow(std::uint8_t* row);
  // After the last row: checks the last chunk's checksum, which leaves the file at the chunk
  // after it; 0 or a libspng error code.
  int Finish();

 private:
  int Inflate(std::uint8_t* out, std::size_t size);
  int ReadZlibHeader();
  int NextInput();
  int NextChunk();
  int ReadChunkData(std::uint8_t* out, std::uint32_t size);
  int CheckChunkCrc();
  int SkipRestOfChunk();

  std::FILE* file_;
  PngHeaderFields header_;
  std::size_t row_bytes_;
  std::size_t pixel_bytes_;  // the distance to the same byte of the pixel to the left
  std::uint32_t chunk_left_;
  std::uint32_t chunk_crc_ = 0;
  bool zlib_header_read_ = false;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> scanline_;  // the row being read, with the next row's filter
  std::vector<std::uint8_t> previous_;  // the row above, unfiltered
  std::uint8_t filter_ = 0;             // the next row's filter
  std::uint32_t rows_read_ = 0;
};

// Checks with libspng what follows the picture data of a PNG whose IDAT chunks a PngIdatReader
// read, as libspng checks it after reading the rows itself: the chunks up to IEND, their order,
// lengths and checksums. It replays the chunks before the data from `file` to libspng, with the
// header and the picture data of a one-pixel picture of the same colour type and depth, and then
// the rest of the file from `after_data`. Empty on success, libspng's reason otherwise.
std::string CheckPngChunksAfterData(std::FILE* file, const PngHeaderFields& header,
                                    long first_data_chunk, long after_data);

}  // namespace kestrova
