#pragma once

#include "part_file.h"  // FileByteSink

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova {

// Bytes ISA-L's levels 1 and 2 leave to the end of a block when asked to flush or end: they never
// start their main loop on so few.
inline constexpr std::size_t kIsalFlushedTailBytes = 16;
// Compressed data goes out in pieces of at most this size (a PNG's IDAT chunks).
inline constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

// How a deflate stream is wrapped: in zlib's header and checksum, or not at all (the caller
// frames it).
enum class DeflateWrapper { kZlib, kRaw };

// One zlib stream compressed with ISA-L, or with stock zlib at `zlib_level` (1-9) when that is
// set; every full output buffer, and the rest at the end, goes to `output`.
class ZlibDeflater {
 public:
  ZlibDeflater(int level, FileByteSink output, int zlib_level = 0,
               DeflateWrapper wrapper = DeflateWrapper::kZlib)
      : output_sink_(std::move(output)), output_(new std::uint8_t[kChunkBytes]) {
    const bool raw = wrapper == DeflateWrapper::kRaw;
    if (zlib_level > 0) {
      // As libpng deflates filtered rows: its strategy for them, the largest window and memory.
      zlib_ = std::make_unique<z_stream>();
      zlib_ok_ =
          deflateInit2(zlib_.get(), zlib_level, Z_DEFLATED, raw ? -15 : 15, 9, Z_FILTERED) == Z_OK;
      if (!zlib_ok_) {
        zlib_.reset();
      }
      StartOutput();
      return;
    }
    isal_deflate_init(&stream_);
    stream_.level = static_cast<std::uint32_t>(level);
    stream_.gzip_flag = raw ? IGZIP_DEFLATE : IGZIP_ZLIB;
    const std::size_t level_bytes = LevelBufferBytes(level);
    if (level_bytes > 0) {
      level_buffer_.reset(new std::uint8_t[level_bytes]);
      stream_.level_buf = level_buffer_.get();
      stream_.level_buf_size = static_cast<std::uint32_t>(level_bytes);
    }
    StartOutput();
  }

  ~ZlibDeflater() {
    if (zlib_) {
      deflateEnd(zlib_.get());
    }
  }
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  // Compresses the next `size` bytes; `last` ends the stream. False when compressing or
  // emitting failed.
  bool Add(const std::uint8_t* data, std::size_t size, bool last) {
    return Compress(data, size, last, false);
  }

  // Starts the stream afresh, as if `history` had just been compressed (a raw stream's blocks
  // may refer back into it), then compresses `size` bytes and hands on all of their output:
  // ending the stream when `last`, else ending on a byte boundary after an empty stored block, so
  // that another stream's blocks can follow.
  bool AddStrip(const std::uint8_t* history, std::size_t history_size, const std::uint8_t* data,
                std::size_t size, bool last) {
    if (!zlib_ok_) {
      return false;
    }
    if (zlib_) {
      if (deflateReset(zlib_.get()) != Z_OK ||
          (history_size > 0 &&
           deflateSetDictionary(zlib_.get(), history, static_cast<uInt>(history_size)) != Z_OK)) {
        return false;
      }
    } else {
      isal_deflate_reset(&stream_);
      if (history_size > 0 &&
          isal_deflate_set_dict(&stream_, const_cast<std::uint8_t*>(history),
                                static_cast<std::uint32_t>(history_size)) != COMP_OK) {
        return false;
      }
    }
    StartOutput();
    return Compress(data, size, last, !last);
  }

 private:
  // `sync`: all of the output is handed on, ending on a byte boundary.
  bool Compress(const std::uint8_t* data, std::size_t size, bool last, bool sync) {
    if (zlib_ || !zlib_ok_) {
      return zlib_ok_ && AddWithZlib(data, size, last, sync);
    }
    const std::size_t opening = OpeningBytes(size);
    if (opening > 0 && !AddWithIsal(data, opening, false, opening <= kIsalFlushedTailBytes,
                                    /*hand_on=*/false)) {
      return false;
    }
    return AddWithIsal(data + opening, size - opening, last, sync, /*hand_on=*/sync);
  }

  // ISA-L 2.30's levels 1 and 2 hash the third byte of a stream begun without history from a
  // register that still holds the stream's address, so where that byte is filed, and which later
  // bytes may match it, depends on where the stream lies in memory: the same pixels compress to
  // other bytes from run to run. The faulty step is the main loop's first, which keeps
  // ISAL_LOOK_AHEAD bytes back (kIsalFlushedTailBytes when flushing or ending) and stops after
  // the first byte when handed exactly one more than that; on kIsalFlushedTailBytes with a flush
  // the loop never runs, and the code that ends the block hashes every byte from the data. So a
  // stream's first bytes go to ISA-L on their own: the look-ahead and one at no cost or, for a
  // shorter stream, kIsalFlushedTailBytes and a flush, a few bytes more. The writers begin every
  // stream with a whole run of rows, a strip or all of its data, never with a few bytes that
  // neither end nor flush, which this does not cover.
  std::size_t OpeningBytes(std::size_t size) const {
    const bool faulty_level = stream_.level == 1 || stream_.level == 2;
    if (!faulty_level || stream_.internal_state.has_hist != IGZIP_NO_HIST ||
        stream_.total_in != 0) {
      return 0;
    }
    if (size > ISAL_LOOK_AHEAD) {
      return ISAL_LOOK_AHEAD + 1;
    }
    return size > kIsalFlushedTailBytes ? kIsalFlushedTailBytes : 0;
  }

  // `flush`: the output so far ends on a byte boundary; `hand_on`: and it is all handed on.
  bool AddWithIsal(const std::uint8_t* data, std::size_t size, bool last, bool flush,
                   bool hand_on) {
    stream_.next_in = const_cast<std::uint8_t*>(data);
    stream_.avail_in = static_cast<std::uint32_t>(size);
    stream_.end_of_stream = last ? 1 : 0;
    stream_.flush = flush ? SYNC_FLUSH : NO_FLUSH;
    for (;;) {
      if (isal_deflate(&stream_) != COMP_OK) {
        return false;
      }
      const bool finished = stream_.internal_state.state == ZSTATE_END;
      // With a flush asked, room left over means the flush is complete.
      const bool done =
          finished || (!last && stream_.avail_in == 0 && (!flush || stream_.avail_out > 0));
      if (!Emit(stream_.avail_out, finished || (hand_on && done))) {
        return false;
      }
      if (done) {
        return true;
      }
    }
  }

  bool AddWithZlib(const std::uint8_t* data, std::size_t size, bool last, bool sync) {
    z_stream& stream = *zlib_;
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    for (;;) {
      const int result = deflate(&stream, last ? Z_FINISH : sync ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        return false;
      }
      const bool finished = result == Z_STREAM_END;
      const bool done = finished || (!last && stream.avail_in == 0 && stream.avail_out > 0);
      if (!Emit(stream.avail_out, finished || (sync && done))) {
        return false;
      }
      if (done) {
        return true;
      }
    }
  }

  // Hands on the output buffer when it is full or `all` is asked.
  bool Emit(std::uint32_t room_left, bool all) {
    if (room_left > 0 && !all) {
      return true;
    }
    if (!output_sink_(output_.get(), kChunkBytes - room_left)) {
      return false;
    }
    StartOutput();
    return true;
  }

  // Many pieces are compressed side by side, each with its own buffer: at level 1 the small
  // buffer costs about 0.1 % in bytes and is faster than the default, which is three times its
  // size.
  static std::size_t LevelBufferBytes(int level) {
    switch (level) {
      case 1:
        return ISAL_DEF_LVL1_SMALL;
      case 2:
        return ISAL_DEF_LVL2_DEFAULT;
      case 3:
        return ISAL_DEF_LVL3_DEFAULT;
      default:
        return 0;
    }
  }

  void StartOutput() {
    if (zlib_) {
      zlib_->next_out = output_.get();
      zlib_->avail_out = static_cast<uInt>(kChunkBytes);
      return;
    }
    stream_.next_out = output_.get();
    stream_.avail_out = static_cast<std::uint32_t>(kChunkBytes);
  }

  isal_zstream stream_{};
  std::unique_ptr<z_stream> zlib_;
  bool zlib_ok_ = true;
  FileByteSink output_sink_;
  std::unique_ptr<std::uint8_t[]> output_;
  std::unique_ptr<std::uint8_t[]> level_buffer_;
};

}  // namespace kestrova
