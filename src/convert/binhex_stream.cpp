// BinHex 4.0 text on a host descriptor: the sink and source the codec's
// encoder and decoder are given, over a duplicate of the caller's
// descriptor.
#include "convert/binhex_stream.h"

#include <cerrno>

#include "platform/interrupt.h"

namespace quivane {

namespace {

// The encoder's sink: the text into the buffered writer, which passes the
// encoder's long pieces straight through and keeps only its last one.
static_assert(BINHEX_TEXT_BUFFER >= HOST_BUFFER_SIZE);
Status write_text(void* context, const char* text, size_t length) {
    auto* out = static_cast<BinHexOutput*>(context);
    if (host_writer_write(&out->writer, text, length) < 0)
        return Status::failure("error writing output data", errno);
    return Status();
}

// The decoder's source: the text from the duplicate, as it comes.
Result<size_t> read_text(void* context, unsigned char* text, size_t room) {
    // Between reads, not while one waits: the read that waits ends at the
    // signal itself.
    if (interrupted()) return Status::failure("interrupted", 0);
    long n = host_read(static_cast<BinHexInput*>(context)->fd, text, room);
    if (n < 0) return Status::failure("error reading input file", errno);
    return static_cast<size_t>(n);
}

// Flushes and frees the writer and closes the duplicate: success, or the
// failure (the last one's error number).
Status close_output(BinHexOutput& out) {
    Status s;
    if (host_writer_close(&out.writer) != 0)
        s = Status::failure("error flushing output data", errno);
    if (host_close(out.fd) != 0) s = Status::failure("error flushing output data", errno);
    out.fd = -1;
    return s;
}

}  // namespace

Status binhex_output_open(BinHexOutput* out, int fd) {
    out->fd = host_dup(fd);
    if (out->fd < 0) return Status::failure("error duplicating output stream", errno);
    if (host_writer_attach(&out->writer, out->fd, false) != 0) {
        Status failed = Status::failure("error creating output buffer", errno);
        host_close(out->fd);
        out->fd = -1;
        return failed;
    }
    if (Status s = binhex_encode_start(&out->encoder, BinHexSink{write_text, out}); !s.ok()) {
        static_cast<void>(close_output(*out));
        return s;
    }
    return Status();
}

Status binhex_output_close(BinHexOutput* out) {
    Status s = binhex_encode_finish(&out->encoder);
    Status closed = close_output(*out);
    return s.ok() ? closed : s;
}

Status binhex_input_open(BinHexInput* in, int fd) {
    in->fd = host_dup(fd);
    if (in->fd < 0) return Status::failure("error duplicating input stream", errno);
    if (Status s = binhex_decode_start(&in->decoder, BinHexSource{read_text, in}); !s.ok()) {
        host_close(in->fd);
        in->fd = -1;
        return s;
    }
    return Status();
}

Status binhex_input_close(BinHexInput* in) {
    Status s = binhex_decode_finish(&in->decoder);
    in->decoder.text.reset();
    if (host_close(in->fd) != 0 && s.ok()) s = Status::failure("error closing input file", errno);
    in->fd = -1;
    return s;
}

}  // namespace quivane
