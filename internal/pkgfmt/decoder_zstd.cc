// The zstd decoder, over libzstd.
#include "internal/pkgfmt/decoder.h"

#include <string>

#include "internal/pkgfmt/decoder_base.h"
#include "internal/pkgfmt/libraries.h"

namespace pkgfmt {

using util::Error;
using util::Result;

namespace {

// Decompresses a whole input held in memory. in_ points into `data`, which must outlive the
// reader, and the stream given at construction is freed through the loaded library when the reader
// is destroyed.
class ZstdReader : public Decoder {
 public:
  ZstdReader(const LibZstd& zstd, std::string_view data, ZSTD_DStream* ds)
      : zstd_(zstd), in_{data.data(), data.size(), 0}, ds_(ds) {}
  ~ZstdReader() override { zstd_.ZSTD_freeDStream(ds_); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!err_.ok()) return err_;
    if (n == 0) return size_t{0};
    ZSTD_outBuffer out{buf, n, 0};
    // Loops until at least one byte comes out, since a call can consume input, such as a frame
    // header, without producing any; a result of 0 is kept for the end.
    while (out.pos == 0) {
      if (in_.pos == in_.size && !frame_open_) return size_t{0};
      const size_t in_before = in_.pos;
      const size_t rc = zstd_.ZSTD_decompressStream(ds_, &out, &in_);
      if (zstd_.ZSTD_isError(rc)) return Fail(Error::Msg(std::string("zstd: ") + zstd_.ZSTD_getErrorName(rc)));
      // 0 means a frame ended with everything flushed.
      frame_open_ = rc != 0;
      // Mid-frame, with no output, no input taken and none left, the data is cut short. Empty
      // input ends here too: frame_open_ starts true, so it reports UnexpectedEOF rather than 0.
      if (frame_open_ && out.pos == 0 && in_.pos == in_before && in_.pos == in_.size) {
        return Fail(UnexpectedEOF());
      }
    }
    return out.pos;
  }

 private:
  const LibZstd& zstd_;
  ZSTD_inBuffer in_;
  ZSTD_DStream* ds_;
  // The data holds at least a frame magic, so a frame is owed from the start.
  bool frame_open_ = true;
};


}  // namespace

Result<std::unique_ptr<ByteReader>> NewZstdReader(std::string_view data) {
  ZOL_ASSIGN_OR_RETURN(const LibZstd* zstd, LoadLibZstd());
  ZSTD_DStream* ds = zstd->ZSTD_createDStream();
  if (ds == nullptr) return Error::Msg("zstd: cannot allocate decoder");
  return std::unique_ptr<ByteReader>(std::make_unique<ZstdReader>(*zstd, data, ds));
}

}  // namespace pkgfmt
