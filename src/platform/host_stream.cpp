// Buffered host-file reader and writer. Text-mode reading turns each CR LF
// into LF, also when the pair straddles two buffer fills; a lone CR stays.
// Text-mode writing passes LF through unchanged, the host's own line end.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/host.h"

namespace quivane {

namespace {

// A buffer of HOST_BUFFER_SIZE bytes, or null when memory runs out.
std::unique_ptr<unsigned char[]> new_buffer() {
    try {
        return std::make_unique_for_overwrite<unsigned char[]>(HOST_BUFFER_SIZE);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Gives r its buffer and descriptor: 0, or -1 (ENOMEM).
int reader_setup(HostReader* r, int fd, bool text, bool owns) {
    r->buf = new_buffer();
    if (!r->buf) {
        errno = ENOMEM;
        return -1;
    }
    r->fd = fd;
    r->text = text;
    r->owns_fd = owns;
    r->at_end = false;
    r->error = 0;
    r->pos = 0;
    r->len = 0;
    return 0;
}

// Keeps the unread bytes and reads more behind them: bytes added, 0 at the
// end, -1 with errno. A failed read is kept: a caller given the bytes read
// before it meets the failure at its next read, never an early end.
long reader_fill(HostReader* r) {
    if (r->error) {
        errno = r->error;
        return -1;
    }
    if (r->at_end) return 0;
    if (r->pos > 0) {
        memmove(r->buf.get(), r->buf.get() + r->pos, r->len - r->pos);
        r->len -= r->pos;
        r->pos = 0;
    }
    long n = host_read(r->fd, r->buf.get() + r->len, HOST_BUFFER_SIZE - r->len);
    if (n < 0) {
        r->error = errno;
        return -1;
    }
    if (n == 0) r->at_end = true;
    r->len += static_cast<size_t>(n);
    return n;
}

// Makes sure a CR at the end of the buffer has its follower (or the end of
// the file) behind it: 0, or -1 with errno.
int reader_complete_cr(HostReader* r) {
    while (r->text && r->len - r->pos == 1 && r->buf[r->pos] == '\r' && !r->at_end)
        if (reader_fill(r) < 0) return -1;
    return 0;
}

// Copies converted bytes from the buffer to dst: the number copied.
size_t reader_take(HostReader* r, unsigned char* dst, size_t count) {
    if (!r->text) {
        size_t n = r->len - r->pos < count ? r->len - r->pos : count;
        memcpy(dst, r->buf.get() + r->pos, n);
        r->pos += n;
        return n;
    }
    size_t out = 0;
    while (out < count && r->pos < r->len) {
        // Plain runs up to the next CR move in one copy.
        size_t avail = r->len - r->pos < count - out ? r->len - r->pos : count - out;
        const unsigned char* from = r->buf.get() + r->pos;
        const auto* cr = static_cast<const unsigned char*>(memchr(from, '\r', avail));
        size_t run = cr ? static_cast<size_t>(cr - from) : avail;
        memcpy(dst + out, from, run);
        out += run;
        r->pos += run;
        if (!cr) break;
        if (r->pos + 1 == r->len && !r->at_end) break;  // its follower is not read yet
        if (r->pos + 1 < r->len && r->buf[r->pos + 1] == '\n') r->pos++;
        dst[out++] = r->buf[r->pos++];
    }
    return out;
}

}  // namespace

int host_reader_open(HostReader* r, const char* path, bool text) {
    r->fd = -1;
    r->buf.reset();
    int fd = host_open(path, HOST_READ);
    if (fd < 0) return -1;
    if (reader_setup(r, fd, text, true) != 0) {
        host_close(fd);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int host_reader_attach(HostReader* r, int fd, bool text) {
    return reader_setup(r, fd, text, false);
}

long host_reader_read(HostReader* r, void* dst, size_t count) {
    auto* out = static_cast<unsigned char*>(dst);
    size_t done = 0;
    while (done < count) {
        if (reader_complete_cr(r) != 0) return done ? static_cast<long>(done) : -1;
        if (r->pos == r->len) {
            long n = reader_fill(r);
            if (n < 0) return done ? static_cast<long>(done) : -1;
            if (n == 0) break;
            continue;
        }
        done += reader_take(r, out + done, count - done);
    }
    return static_cast<long>(done);
}

int host_reader_getc(HostReader* r) {
    unsigned char c;
    long n = host_reader_read(r, &c, 1);
    if (n < 0) return -2;
    return n == 0 ? -1 : c;
}

int host_reader_close(HostReader* r) {
    r->buf.reset();
    int rc = 0;
    if (r->owns_fd && r->fd >= 0) rc = host_close(r->fd);
    r->fd = -1;
    return rc;
}

namespace {

// Gives w its buffer and descriptor: 0, or -1 (ENOMEM).
int writer_setup(HostWriter* w, int fd, bool text, bool owns) {
    w->buf = new_buffer();
    if (!w->buf) {
        errno = ENOMEM;
        return -1;
    }
    w->fd = fd;
    w->text = text;
    w->owns_fd = owns;
    w->failed = false;
    w->error = 0;
    w->len = 0;
    return 0;
}

// Marks w failed, keeping the first failure's errno: -1 with that errno.
long writer_fail(HostWriter* w) {
    if (!w->failed) {
        w->failed = true;
        w->error = errno;
    }
    errno = w->error;
    return -1;
}

}  // namespace

int host_writer_open(HostWriter* w, const char* path, int flags, bool text) {
    w->fd = -1;
    w->buf.reset();
    int fd = host_open(path, flags | HOST_WRITE);
    if (fd < 0) return -1;
    if (writer_setup(w, fd, text, true) != 0) {
        host_close(fd);
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int host_writer_attach(HostWriter* w, int fd, bool text) {
    return writer_setup(w, fd, text, false);
}

int host_writer_flush(HostWriter* w) {
    if (w->failed) return static_cast<int>(writer_fail(w));
    if (w->len > 0 && host_write(w->fd, w->buf.get(), w->len) < 0)
        return static_cast<int>(writer_fail(w));
    w->len = 0;
    return 0;
}

long host_writer_write(HostWriter* w, const void* src, size_t count) {
    if (w->failed) return writer_fail(w);
    const auto* p = static_cast<const unsigned char*>(src);
    if (w->len + count > HOST_BUFFER_SIZE) {
        if (host_writer_flush(w) != 0) return -1;
        // Large blocks go straight through rather than by way of the buffer.
        if (count >= HOST_BUFFER_SIZE) {
            if (host_write(w->fd, p, count) < 0) return writer_fail(w);
            return static_cast<long>(count);
        }
    }
    memcpy(w->buf.get() + w->len, p, count);
    w->len += count;
    return static_cast<long>(count);
}

int host_writer_close(HostWriter* w) {
    int rc = w->buf ? host_writer_flush(w) : 0;
    int err = errno;
    w->buf.reset();
    if (w->owns_fd && w->fd >= 0 && host_close(w->fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    w->fd = -1;
    if (rc != 0) errno = err;
    return rc;
}

}  // namespace quivane
