// The canonical PNG encoder (the rule is in encode.h). Each row is scored
// under all five filters in one pass over the row and the row above, without
// storing any candidate; the winner is then written piece by piece into a
// small buffer that feeds deflate, so beyond the image only that buffer and
// one IDAT chunk's worth of compressed bytes are held.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "encode_progress.h"
#include "png_walk.h"
#include "torvi_media/bounded_output.h"
#include "torvi_media/encode.h"
#include "torvi_media/png_chunks.h"

namespace torvi_media {
namespace detail {
namespace {

// One count per thread, set to zero at the start of encode and raised after each row is handed on,
// so after a failed encode it shows how far the rows got.
thread_local std::size_t rows_fed = 0;

constexpr int filter_none = 0, filter_sub = 1, filter_up = 2, filter_average = 3,
              filter_paeth = 4;

// Bytes scored per block with 32-bit sums: 4,096 × 128 fits easily.
constexpr std::size_t score_block = 4096;
constexpr std::size_t piece_bytes = 1 << 16;

// Size of the byte read as a signed difference: 3 gives 3, 255 gives 1 and 128 gives 128. Rows
// with smaller sums tend to compress better.
inline std::uint32_t weight(std::uint8_t b) { return b < 128 ? b : 256u - b; }

// Picks whichever of left a, above b and upper left c is nearest to a + b - c, ties going to a and
// then b. For 10, 20, 10 the distances are 10, 0 and 10, so b is taken.
inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// The scores of the five filters for one row. Without a row above, its bytes
// count as zeros.
template <bool above>
std::array<std::uint64_t, 5> score_row(const std::uint8_t* x, const std::uint8_t* p,
                                       std::size_t n, std::size_t bpp) {
    std::array<std::uint64_t, 5> score{};
    const auto up_at = [&](std::size_t i) -> std::uint8_t {
        if constexpr (above) return p[i];
        return 0;
    };
    // The first pixel has no left neighbour: Sub is None, Paeth is Up.
    const std::size_t head = std::min(n, bpp);
    for (std::size_t i = 0; i < head; ++i) {
        const std::uint8_t b = up_at(i);
        score[filter_none] += weight(x[i]);
        score[filter_sub] += weight(x[i]);
        score[filter_up] += weight(static_cast<std::uint8_t>(x[i] - b));
        score[filter_average] += weight(static_cast<std::uint8_t>(x[i] - (b >> 1)));
        score[filter_paeth] += weight(static_cast<std::uint8_t>(x[i] - b));
    }
    for (std::size_t start = head; start < n; start += score_block) {
        const std::size_t end = std::min(n, start + score_block);
        std::uint32_t none = 0, sub = 0, up = 0, average = 0, paeth_sum = 0;
        for (std::size_t i = start; i < end; ++i) none += weight(x[i]);
        for (std::size_t i = start; i < end; ++i)
            sub += weight(static_cast<std::uint8_t>(x[i] - x[i - bpp]));
        for (std::size_t i = start; i < end; ++i)
            up += weight(static_cast<std::uint8_t>(x[i] - up_at(i)));
        for (std::size_t i = start; i < end; ++i)
            average += weight(static_cast<std::uint8_t>(
                x[i] - ((unsigned{x[i - bpp]} + up_at(i)) >> 1)));
        // With zeros above, paeth returns the left byte, so in the first row Paeth scores the same
        // as Sub.
        for (std::size_t i = start; i < end; ++i)
            paeth_sum += weight(static_cast<std::uint8_t>(
                x[i] - paeth(x[i - bpp], up_at(i), above ? up_at(i - bpp) : 0)));
        score[filter_none] += none;
        score[filter_sub] += sub;
        score[filter_up] += up;
        score[filter_average] += average;
        score[filter_paeth] += paeth_sum;
    }
    return score;
}

// Bytes [begin, end) of the row under one filter, into `out`.
template <bool above>
void filter_range(int type, const std::uint8_t* x, const std::uint8_t* p, std::size_t bpp,
                  std::size_t begin, std::size_t end, std::uint8_t* out) {
    const auto up_at = [&](std::size_t i) -> std::uint8_t {
        if constexpr (above) return p[i];
        return 0;
    };
    // A piece may begin inside the first pixel or past it. Bytes without a left neighbour are
    // handled here one by one, and the loop does nothing when begin is at least bpp.
    std::size_t i = begin;
    for (; i < end && i < bpp; ++i) {
        const std::uint8_t b = up_at(i);
        // x and p are indexed from the start of the row but out from begin, which lets bytes of an
        // earlier piece still serve as neighbours.
        std::uint8_t& o = out[i - begin];
        switch (type) {
            case filter_none:
            case filter_sub:
                o = x[i];
                break;
            case filter_average:
                o = static_cast<std::uint8_t>(x[i] - (b >> 1));
                break;
            default:  // Up, and Paeth without a left neighbour
                o = static_cast<std::uint8_t>(x[i] - b);
                break;
        }
    }
    const std::size_t from = i;
    switch (type) {
        case filter_none:
            std::copy(x + from, x + end, out + (from - begin));
            break;
        case filter_sub:
            for (i = from; i < end; ++i)
                out[i - begin] = static_cast<std::uint8_t>(x[i] - x[i - bpp]);
            break;
        case filter_up:
            for (i = from; i < end; ++i)
                out[i - begin] = static_cast<std::uint8_t>(x[i] - up_at(i));
            break;
        case filter_average:
            for (i = from; i < end; ++i)
                out[i - begin] = static_cast<std::uint8_t>(
                    x[i] - ((unsigned{x[i - bpp]} + up_at(i)) >> 1));
            break;
        default:
            for (i = from; i < end; ++i)
                out[i - begin] = static_cast<std::uint8_t>(
                    x[i] - paeth(x[i - bpp], up_at(i), above ? up_at(i - bpp) : 0));
            break;
    }
}

void put32(std::uint8_t* at, std::uint32_t n) {
    at[0] = static_cast<std::uint8_t>(n >> 24);
    at[1] = static_cast<std::uint8_t>(n >> 16);
    at[2] = static_cast<std::uint8_t>(n >> 8);
    at[3] = static_cast<std::uint8_t>(n);
}

std::string_view view(const std::uint8_t* data, std::size_t n) {
    return {reinterpret_cast<const char*>(data), n};
}

std::expected<void, MediaError> write_chunk(BoundedOutput& out, std::string_view type,
                                            const std::uint8_t* data, std::size_t n) {
    std::array<std::uint8_t, 8> head{};
    put32(head.data(), static_cast<std::uint32_t>(n));
    std::copy(type.begin(), type.end(), head.begin() + 4);
    // The CRC covers the type and the data but not the length, hence the start at byte 4.
    uLong crc = crc32(0L, head.data() + 4, 4);
    // crc32 given a null pointer returns its starting value of 0, which would drop the CRC of the
    // type, so the empty IEND has to skip this call.
    if (n) crc = crc32(crc, data, static_cast<uInt>(n));
    std::array<std::uint8_t, 4> tail{};
    put32(tail.data(), static_cast<std::uint32_t>(crc));
    if (auto w = out.write(view(head.data(), head.size())); !w) return w;
    if (auto w = out.write(view(data, n)); !w) return w;
    return out.write(view(tail.data(), tail.size()));
}

// One deflate stream cut into IDAT chunks of exactly idat_chunk_bytes. The
// pending buffer holds one byte more than a chunk: a full chunk is written
// only once a byte beyond it exists, so the last chunk may be full too.
class IdatStream {
  public:
    explicit IdatStream(BoundedOutput& out) : out_(out), pending_(idat_chunk_bytes + 1) {
        // The compressed bytes depend on the level, window, memory level and strategy, so a change
        // to any of them can change the PNG made from the same pixels, and with it the hash of a
        // normalized image.
        ready_ = deflateInit2(&z_, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~IdatStream() {
        if (ready_) deflateEnd(&z_);
    }
    // zlib's deflate state points back to the z_stream it was set up with, so the object must stay
    // at its address.
    IdatStream(const IdatStream&) = delete;
    IdatStream& operator=(const IdatStream&) = delete;

    bool ready() const { return ready_; }

    bool feed(const std::uint8_t* data, std::size_t n) { return run(data, n, Z_NO_FLUSH); }

    // Ends the stream, then writes what is left as the last IDAT chunk. At most idat_chunk_bytes
    // are left, because run empties a filled buffer down to one byte.
    bool finish() {
        if (!run(nullptr, 0, Z_FINISH)) return false;
        return filled_ > 0 && write_chunk(out_, "IDAT", pending_.data(), filled_).has_value();
    }

  private:
    // Feeds one input to deflate and writes out each chunk that fills. It returns once the input
    // is used up, or with Z_FINISH once the stream has ended.
    bool run(const std::uint8_t* data, std::size_t n, int flush) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(n);
        for (;;) {
            z_.next_out = pending_.data() + filled_;
            z_.avail_out = static_cast<uInt>(pending_.size() - filled_);
            const int rc = deflate(&z_, flush);
            // Another pass after a full buffer may find no input and no held output; zlib then
            // reports Z_BUF_ERROR, which means no progress rather than a failure. An empty feed
            // can end here as well.
            if (rc == Z_BUF_ERROR && flush == Z_NO_FLUSH && z_.avail_in == 0) return true;
            if (rc != Z_OK && rc != Z_STREAM_END) return false;
            const bool full = z_.avail_out == 0;
            filled_ = pending_.size() - z_.avail_out;
            if (full) {
                if (!write_chunk(out_, "IDAT", pending_.data(), idat_chunk_bytes)) return false;
                // Carries the extra byte over as the first of the next chunk.
                pending_[0] = pending_[idat_chunk_bytes];
                filled_ = 1;
            }
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return true;
                continue;
            }
            // A full buffer may mean that deflate still holds output, so the loop goes round again
            // even with all input used.
            if (z_.avail_in == 0 && !full) return true;
        }
    }

    BoundedOutput& out_;
    z_stream z_{};
    bool ready_ = false;
    std::vector<std::uint8_t> pending_;
    std::size_t filled_ = 0;
};

// Filtered rows gathered into pieces for deflate, across row boundaries.
class Pieces {
  public:
    explicit Pieces(IdatStream& stream) : stream_(stream), piece_(piece_bytes) {}

    // used_ is below the piece size on entry, because both put methods flush as soon as the piece
    // fills; that leaves room for this byte.
    bool put_byte(std::uint8_t b) {
        piece_[used_++] = b;
        return used_ < piece_.size() || flush();
    }

    template <bool above>
    bool put_row(int type, const std::uint8_t* x, const std::uint8_t* p, std::size_t n,
                 std::size_t bpp) {
        // A row may span several pieces: with 65,530 bytes waiting, a 20-byte row gives 6 to this
        // piece and 14 to the next.
        for (std::size_t i = 0; i < n;) {
            const std::size_t take = std::min(n - i, piece_.size() - used_);
            filter_range<above>(type, x, p, bpp, i, i + take, piece_.data() + used_);
            used_ += take;
            i += take;
            if (used_ == piece_.size() && !flush()) return false;
        }
        return true;
    }

    bool flush() {
        const bool fed = stream_.feed(piece_.data(), used_);
        used_ = 0;
        return fed;
    }

  private:
    IdatStream& stream_;
    std::vector<std::uint8_t> piece_;
    std::size_t used_ = 0;
};

// A tie goes to the lower filter number. In the first row None equals Up and Sub equals Paeth, so
// just None, Sub or Average can win there.
int best_filter(const std::array<std::uint64_t, 5>& score) {
    int best = 0;
    for (int t = 1; t < 5; ++t)
        if (score[t] < score[best]) best = t;
    return best;
}

std::uint8_t colour_type(SampleLayout layout) {
    switch (channels(layout)) {
        case 1:
            return 0;
        case 2:
            return 4;
        case 3:
            return 2;
        default:
            return 6;
    }
}

// Returns false when the dimensions and the sample count do not agree, and when a write or deflate
// fails; encode turns each of these into one error code.
bool write_png(const DecodedImage& image, BoundedOutput& out) {
    constexpr std::uint32_t max_side = 0x7fffffff;
    if (image.width < 1 || image.height < 1 || image.width > max_side || image.height > max_side)
        return false;
    const std::size_t bpp = bytes_per_pixel(image.layout);
    const std::uint64_t row = std::uint64_t{image.width} * bpp;
    // Dividing first keeps the product from overflowing; the sample buffer must then match it
    // exactly, as the row pointers below rely on that.
    if (row > SIZE_MAX / image.height || row * image.height != image.samples.size()) return false;

    if (!out.write(png_signature)) return false;
    std::array<std::uint8_t, 13> ihdr{};
    put32(ihdr.data(), image.width);
    put32(ihdr.data() + 4, image.height);
    // The depth is given in bits per sample. Bytes 10 to 12 keep their zeros, which stand for
    // deflate, the standard filter set and no interlacing.
    ihdr[8] = static_cast<std::uint8_t>(8 * bytes_per_sample(image.layout));
    ihdr[9] = colour_type(image.layout);
    if (!write_chunk(out, "IHDR", ihdr.data(), ihdr.size())) return false;

    IdatStream stream(out);
    if (!stream.ready()) return false;
    Pieces pieces(stream);
    const std::uint8_t* previous = nullptr;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* x = image.samples.data() + y * row;
        bool put = false;
        if (previous) {
            const int type = best_filter(score_row<true>(x, previous, row, bpp));
            put = pieces.put_byte(static_cast<std::uint8_t>(type)) &&
                  pieces.put_row<true>(type, x, previous, row, bpp);
        } else {
            const int type = best_filter(score_row<false>(x, nullptr, row, bpp));
            put = pieces.put_byte(static_cast<std::uint8_t>(type)) &&
                  pieces.put_row<false>(type, x, nullptr, row, bpp);
        }
        if (!put) return false;
        ++rows_fed;
        // Rows are filtered against the unfiltered samples above, which stay in image, so a
        // pointer is enough.
        previous = x;
    }
    // The last part-filled piece has to reach deflate before the stream is ended.
    if (!pieces.flush() || !stream.finish()) return false;
    return write_chunk(out, "IEND", nullptr, 0).has_value();
}

}  // namespace

std::size_t last_encode_rows() { return rows_fed; }

}  // namespace detail

std::expected<std::string, MediaError> encode(const DecodedImage& image, std::size_t limit) {
    detail::rows_fed = 0;
    BoundedOutput out(limit);
    if (!detail::write_png(image, out))
        return std::unexpected(MediaError(codes::normalized_image_too_large));
    // The output is walked in strict mode, so a PNG that breaks the chunk rules or carries
    // anything beyond IHDR, IDAT and IEND comes back as an error.
    if (auto walked = png_chunks(out.bytes(), true); !walked)
        return std::unexpected(walked.error());
    return std::move(out).take();
}

}  // namespace torvi_media
