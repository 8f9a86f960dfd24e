// The data fork of a BinHex 4.0 file (codec/binhex_text.h and
// binhex_header.cpp lay out the text and its sections). The text is run-
// length and 6-bit coded, so a byte's place in it is known only by decoding
// what comes before: the first pass notes the decoder's state at the start
// of every piece of PIECE bytes, and a read decodes its piece from there.
#include "hfs/io/binhex_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "codec/binhex_decode.h"
#include "codec/binhex_header.h"

namespace quivane {

namespace {

constexpr size_t PIECE = 65536;
constexpr size_t SEARCH = 65536;
constexpr size_t KEPT_RESOURCE_FORK = 16u << 20;

// Where the decoder stood before a piece: the text's next unread byte and
// the decoder's own state there.
struct Mark {
    uint64_t text = 0;
    int phase = 0;
    unsigned char pending = 0;
    unsigned char run_byte = 0;
    int32_t run_count = 0;
};

// The text, read from below for the decoder.
struct TextSource {
    MediumLayer* below;
    uint64_t offset = 0;  // of the next byte to hand over

    static Result<size_t> read(void* context, unsigned char* text, size_t room) {
        auto* s = static_cast<TextSource*>(context);
        Result<size_t> n = s->below->pread(text, room, s->offset);
        if (n.ok()) s->offset += *n;
        return n;
    }
};

// The decoder's state now, or the failure of reading the text again. The
// decoder may have taken line ends out of its unread text, moving what
// stood before them up (codec/binhex_groups.cpp): the mark is where the
// same characters but white space begin in the text itself, found from the
// end of what the decoder was given.
Result<Mark> mark_of(const BinHexDecoder& dec, const TextSource& source) {
    size_t visible = 0;
    for (size_t i = dec.pos; i < dec.len; ++i)
        if (binhex_value[dec.text[i]] != BINHEX_SKIP) ++visible;
    uint64_t at = source.offset;
    if (visible > 0) {
        std::vector<unsigned char> text(dec.len);
        uint64_t start = source.offset - dec.len;
        if (Status s = layer_transfer(*source.below, false, text.data(), text.size(), start);
            !s.ok())
            return s;
        size_t i = text.size();
        for (; i > 0 && visible > 0; --i)
            if (binhex_value[text[i - 1]] != BINHEX_SKIP) --visible;
        at = start + i;
    }
    return Mark{at, dec.phase, dec.pending, dec.run_byte, dec.run_count};
}

// The failure for text that does not decode, naming the decoder's reason.
Status undecodable(const Status& s) {
    if (s.error() != 0 && s.error() != EIO) return s;
    return Status::made_failure(
        std::string("damaged BinHex image: ") + (s.message() ? s.message() : "unreadable text"),
        EIO);
}

class BinHexLayer final : public MediumLayer {
   public:
    BinHexLayer(std::unique_ptr<MediumLayer> text, uint64_t size, std::vector<Mark> marks,
                std::vector<unsigned char> rsrc, uint64_t rsize)
        : MediumLayer(std::move(text)),
          size_(size),
          marks_(std::move(marks)),
          rsrc_(std::move(rsrc)),
          rsize_(rsize) {
        source_.below = below();
    }

    Status start() {
        dec_.source = {TextSource::read, &source_};
        dec_.text.reset(new (std::nothrow) unsigned char[BINHEX_TEXT_BUFFER]);
        piece_.resize(PIECE);
        return dec_.text ? Status{} : Status::failure(nullptr, ENOMEM);
    }

    Result<size_t> pread(void* buf, size_t size, uint64_t offset) override {
        if (offset >= size_) return size_t{0};
        size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
        auto* out = static_cast<unsigned char*>(buf);
        for (size_t done = 0; done < size;) {
            uint64_t at = offset + done;
            if (Status s = hold(static_cast<size_t>(at / PIECE)); !s.ok()) return s;
            size_t within = static_cast<size_t>(at % PIECE);
            size_t n = std::min(size - done, held_size_ - within);
            std::memcpy(out + done, piece_.data() + within, n);
            done += n;
        }
        return size;
    }

    Result<size_t> pwrite(const void*, size_t, uint64_t) override {
        return Status::failure(nullptr, EROFS);
    }

    uint64_t size() const override { return size_; }

    const char* readonly_reason() const override {
        return "images inside BinHex are read-only; qimage convert makes a raw image of it that "
               "can be changed";
    }

    Result<std::vector<unsigned char>> resource_fork(size_t limit) override {
        if (rsize_ > limit || rsize_ > rsrc_.size())
            return Status::failure("the image's resource fork is too large to read", EFBIG);
        return rsrc_;
    }

   private:
    // Decodes piece i into piece_, going on from the piece before when the
    // decoder stands there: success, or the failure (EIO for text that no
    // longer decodes).
    Status hold(size_t i) {
        if (held_ == i) return {};
        if (next_ != i) {
            const Mark& m = marks_[i];
            source_.offset = m.text;
            dec_.pos = dec_.len = 0;
            dec_.at_end = false;
            dec_.read_failure = Status();
            dec_.phase = m.phase;
            dec_.pending = m.pending;
            dec_.run_byte = m.run_byte;
            dec_.run_count = m.run_count;
        }
        held_ = next_ = SIZE_MAX;
        held_size_ = static_cast<size_t>(std::min<uint64_t>(PIECE, size_ - uint64_t{i} * PIECE));
        if (Status s = binhex_decode(&dec_, piece_.data(), held_size_); !s.ok())
            return Status::failure(nullptr, EIO);
        held_ = i;
        next_ = i + 1;
        return {};
    }

    uint64_t size_;
    std::vector<Mark> marks_;          // before each piece
    std::vector<unsigned char> rsrc_;  // the resource fork, when not too large to keep
    uint64_t rsize_;
    TextSource source_{};
    BinHexDecoder dec_;
    std::vector<unsigned char> piece_;
    size_t held_ = SIZE_MAX;  // the piece in piece_
    size_t held_size_ = 0;
    size_t next_ = SIZE_MAX;  // the piece the decoder stands before
};

}  // namespace

bool binhex_recognised(MediumLayer& below) {
    static constexpr std::string_view line = "(This file must be converted with BinHex";
    // Every mount asks this of its medium: the bytes read are not zeroed
    // first.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(below.size(), SEARCH));
    if (n < line.size()) return false;
    std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(n);
    if (!layer_transfer(below, false, bytes.get(), n, 0).ok()) return false;
    std::string_view text(reinterpret_cast<const char*>(bytes.get()), n);
    return text.find(line) != std::string_view::npos;
}

Result<std::unique_ptr<MediumLayer>> binhex_attach(std::unique_ptr<MediumLayer> below) {
    TextSource source{below.get()};
    BinHexDecoder dec;
    if (Status s = binhex_decode_start(&dec, {TextSource::read, &source}); !s.ok())
        return undecodable(s);
    Result<BinHexHeader> header = binhex_read_header(&dec);
    if (!header.ok()) return undecodable(header.status());
    uint64_t size = header->dsize;
    std::vector<Mark> marks;
    std::vector<unsigned char> piece(PIECE);
    for (uint64_t done = 0; done < size;) {
        Result<Mark> mark = mark_of(dec, source);
        if (!mark.ok()) return mark.status();
        marks.push_back(*mark);
        size_t n = static_cast<size_t>(std::min<uint64_t>(PIECE, size - done));
        if (Status s = binhex_decode(&dec, piece.data(), n); !s.ok()) return undecodable(s);
        done += n;
    }
    if (Status s = binhex_decode_crc(&dec); !s.ok()) return undecodable(s);
    // A small resource fork (an image's chunk table, its checksums) is kept
    // decoded; a larger one is never needed whole.
    std::vector<unsigned char> rsrc;
    if (header->rsize <= KEPT_RESOURCE_FORK) {
        rsrc.resize(header->rsize);
        if (Status s = binhex_decode(&dec, rsrc.data(), rsrc.size()); !s.ok())
            return undecodable(s);
        if (Status s = binhex_decode_crc(&dec); !s.ok()) return undecodable(s);
    }
    auto layer = std::make_unique<BinHexLayer>(std::move(below), size, std::move(marks),
                                               std::move(rsrc), header->rsize);
    if (Status s = layer->start(); !s.ok()) return s;
    return std::unique_ptr<MediumLayer>(std::move(layer));
}

}  // namespace quivane
