// The bzip2 decoder, over libbz2.
#include "internal/pkgfmt/decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/pkgfmt/decoder_base.h"
#include "internal/pkgfmt/libraries.h"

namespace pkgfmt {

using util::Error;
using util::Result;

namespace {

// Decodes a bzip2 buffer that may hold several concatenated streams. Each stream gets a fresh
// decoder. Output and each input slice are capped at kMaxFeed before being cast to unsigned.
class Bzip2Reader : public Decoder {
 public:
  // A library that cannot be loaded fails the first read.
  explicit Bzip2Reader(std::string_view data) : data_(data) {
    util::Result<const LibBz2*> lib = LoadLibBz2();
    if (lib.ok()) {
      bz_ = *lib;
    } else {
      // The load error is kept, and every Read returns it; bz_ stays null.
      err_ = lib.error();
    }
  }
  ~Bzip2Reader() override {
    // init_ is cleared after each stream ends, so a decoder is ended only while one is live.
    if (init_) bz_->BZ2_bzDecompressEnd(&s_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (done_ || n == 0) return size_t{0};
    const size_t want = std::min(n, kMaxFeed);
    s_.next_out = buf;
    s_.avail_out = static_cast<unsigned>(want);
    // Loops until this call has produced at least one byte, or returns early on stream end or an
    // error.
    while (s_.avail_out == want) {
      if (!init_) {
        // Set up lazily, and again for each stream of a concatenation (as
        // parallel compressors write them).
        char* in = s_.next_in;
        const unsigned in_left = s_.avail_in;
        // The memset clears the whole struct, including input left after the previous stream's
        // end. That input starts the next stream, so it is saved and restored.
        std::memset(&s_, 0, sizeof s_);
        if (bz_->BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return Fail(Error::Msg("bzip2: cannot allocate decoder"));
        init_ = true;
        s_.next_in = in;
        s_.avail_in = in_left;
        s_.next_out = buf;
        s_.avail_out = static_cast<unsigned>(want);
      }
      // New input is handed over only when the last slice is used up. pos_ moves past what was
      // handed over, not past what was consumed.
      if (s_.avail_in == 0 && pos_ < data_.size()) {
        const size_t take = std::min(data_.size() - pos_, kMaxFeed);
        s_.next_in = const_cast<char*>(data_.data() + pos_);
        s_.avail_in = static_cast<unsigned>(take);
        pos_ += take;
      }
      // Recorded so that a call that consumed nothing can be told from one that made progress.
      const unsigned in_before = s_.avail_in;
      const int rc = bz_->BZ2_bzDecompress(&s_);
      if (rc == BZ_STREAM_END) {
        const size_t got = want - s_.avail_out;
        bz_->BZ2_bzDecompressEnd(&s_);
        init_ = false;
        // Done only when no bytes remain in the struct and all of data_ has been fed. Anything
        // left is the start of another stream.
        if (s_.avail_in == 0 && pos_ == data_.size()) {
          done_ = true;
          return got;
        }
        // If a stream ends without output in this call, the loop continues and sets up the next
        // stream instead of returning 0, which would read as the end of the data.
        if (got > 0) return got;
        continue;
      }
      if (rc == BZ_DATA_ERROR_MAGIC) return Fail(Error::Msg("bzip2: bad magic value"));
      if (rc == BZ_DATA_ERROR) return Fail(Error::Msg("bzip2: data corrupt"));
      if (rc == BZ_MEM_ERROR) return Fail(Error::Msg("bzip2: out of memory"));
      if (rc != BZ_OK) return Fail(Error::Msg("bzip2: decoder error " + std::to_string(rc)));
      // Nothing consumed, nothing produced, no input left: the stream was cut.
      if (s_.avail_out == want && s_.avail_in == in_before && s_.avail_in == 0 && pos_ == data_.size()) {
        return Fail(UnexpectedEOF());
      }
    }
    // For example, want 4096 with 1000 bytes of space left returns 3096.
    return want - s_.avail_out;
  }

 private:
  const LibBz2* bz_ = nullptr;
  std::string_view data_;
  // Offset in data_ of the first byte not yet handed to the decoder.
  size_t pos_ = 0;
  bz_stream s_{};
  bool init_ = false;
  bool done_ = false;
};


}  // namespace

// Construction cannot fail here. A libbz2 load failure is reported by the first Read instead.
std::unique_ptr<ByteReader> NewBzip2Reader(std::string_view data) {
  return std::make_unique<Bzip2Reader>(data);
}

}  // namespace pkgfmt
