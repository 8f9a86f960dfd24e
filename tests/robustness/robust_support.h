// Support for the robustness tests: children that can be signalled while
// they run, raw access to the structures of an image for hand-made damage,
// and checks of a command's outcome.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/harness.h"

namespace quivane {

namespace robust {

// A running program with its output going to files of its session.
struct Child {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

struct StartOptions {
    // Only honoured when the tests run as root: the child runs as user and
    // group 65534, so that file permissions bind it.
    bool as_nobody = false;
    // >= 0: the child's standard output / error is this descriptor (the
    // write end of a pipe, say) instead of a file.
    int out_fd = -1;
    int err_fd = -1;
};

// Starts build_dir()/name with args in the session's directory and HOME.
Child start(const qtest::Session& s, const std::string& name, const std::vector<std::string>& args,
            const StartOptions& opts = {});

// A pipe whose buffer holds only a page, so that a child writing to it
// blocks early; the write end is closed in the parent by close_writer.
struct SmallPipe {
    int read_fd = -1;
    int write_fd = -1;
    SmallPipe();
    ~SmallPipe();
    void close_writer();
    // Everything until end of file.
    std::string drain();
};
// Waits for the child (killing it after timeout_seconds) and collects it.
qtest::RunResult finish(Child& child, int timeout_seconds = 60);
// Sends sig to the running child.
void send(const Child& child, int sig);

// Waits until the child has path open (seen in /proc): true, or false when
// the child ended or timeout_ms passed first.
bool wait_until_open(const Child& child, const std::string& path, int timeout_ms = 20000);
// Delivers sig to the child while it is stopped, so that it arrives between
// two instructions of whatever the child is doing, then lets it go on.
void send_stopped(const Child& child, int sig);

// Bytes the child has handed to write calls so far (wchar of /proc/PID/io),
// or -1 when it cannot be read.
long written_bytes(const Child& child);

// Contents of one fork of an HFS file, read in-process; throws when the
// file cannot be read.
std::string hfs_read(const std::string& image, const std::string& path, int fork = 0);

// Big-endian fields of a byte image.
uint32_t be16(const std::string& img, size_t at);
uint32_t be32(const std::string& img, size_t at);
void put8(std::string& img, size_t at, uint32_t v);
void put16(std::string& img, size_t at, uint32_t v);
void put32(std::string& img, size_t at, uint32_t v);

// Where the structures of one volume lie in its image (byte offsets).
struct Layout {
    size_t volume = 0;     // first byte of the volume (its partition's start)
    size_t mdb = 0;        // Master Directory Block
    uint32_t alblksz = 0;  // drAlBlkSiz
    size_t alblst = 0;     // byte offset of allocation block 0
    size_t catalog = 0;    // byte offset of the catalog file's first extent (its header node)
    uint32_t nnodes = 0;   // bthNNodes of the catalog
    struct Run {
        size_t at;       // byte offset
        uint32_t nodes;  // 512-byte nodes in it
    } runs[3] = {};      // drCTExtRec
};
// Reads the layout of the volume that starts at block first_block.
Layout read_layout(const std::string& img, uint32_t first_block = 0);

// Offset of catalog node n, and of record i inside the node.
size_t node_at(const Layout& l, uint32_t n);
uint32_t record_offset(const std::string& img, const Layout& l, uint32_t n, int i);

// A catalog leaf record located by its key.
struct LeafRecord {
    uint32_t node = 0;
    int index = -1;
    size_t key = 0;   // byte offset of the key (its length byte)
    size_t data = 0;  // byte offset of the record data
};
// The leaf record with parent id parid and name (empty: a thread), found by
// scanning every leaf node; index -1 when there is none.
LeafRecord find_record(const std::string& img, const Layout& l, uint32_t parid,
                       const std::string& name);
// The catalog node id of an entry of the root (file or directory record).
uint32_t root_entry_id(const std::string& img, const Layout& l, const std::string& name);

// Whether stderr is exactly one line (and no sanitizer report).
bool one_line(const std::string& err);
// The command line and its outcome, for failure messages.
std::string describe(const std::string& name, const std::vector<std::string>& args,
                     const qtest::RunResult& r);

// Deterministic bytes of a given length (seeded), for file contents.
std::string pattern_bytes(size_t n, unsigned seed);

// Whether strace can be run.
bool have_strace();
// Whether the bytes of a journal left beside a medium are a whole one, as a
// run killed after its commit leaves it (its sizes add up; the check is
// the mount's business).
bool whole_journal(const std::string& bytes);
// Runs build_dir()/name with args under strace with the given options, in
// the session's directory with its HOME and the extra environment (which
// overrides the sanitizer options and PATH kept from ours), its output to
// the session's traced.out: the exit status (128 + signal when
// killed).
int run_traced(const qtest::Session& s, const std::vector<std::string>& strace_opts,
               const std::string& name, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {});
// Calls of syscall the command makes (counted from strace's log), only
// those on the paths when a filter such as {"-P", path} is given.
int count_calls(const qtest::Session& s, const std::string& syscall, const std::string& name,
                const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::vector<std::string>& filter = {});

}  // namespace robust

}  // namespace quivane
