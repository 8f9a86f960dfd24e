/*
 * Gives the fuzz targets one scratch directory and one library session per process, both made on
 * first use and kept in function-local statics, so later calls return the same ones. Failing to
 * get either aborts, since no target could run without it, whereas the file helpers return false
 * and leave the decision to the caller.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quivane {

const std::string& fuzz_scratch_dir() {
    static std::string dir = [] {
        const char* tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/quivane-fuzz-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        return std::string(buf.data());
    }();
    return dir;
}

bool fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        // write may accept fewer bytes than asked, so the loop continues from done.
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

bool fuzz_extend_file(const std::string& path, long size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // A file already long enough is left alone, because truncate would cut it.
    if (st.st_size >= size) return true;
    return truncate(path.c_str(), size) == 0;
}

Session* fuzz_session() {
    static SessionHandle session(vl_begin_session());
    if (!session) abort();
    return session.get();
}

}  // namespace quivane
