// The journal a killed run leaves, written here byte by byte from its
// layout: the next mount applies a committed one over the state it was
// made for, drops one that never committed, sets aside one that does not
// fit the medium as it is now, and never follows, opens or waits on
// anything else at a journal's place.
#include "hfs/volume/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hfs/library.h"
#include "hfs/volume/journal_place.h"
#include "hfs/volume/volume.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/library_session.h"
#include "support/outcome.h"
#include "support/volume_checker.h"
#include "util/digest.h"

namespace quivane {

namespace {

void put(std::string& s, size_t at, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
}

uint64_t digest(const std::string& s) {
    return digest64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct JournalRun {
    uint64_t first;
    std::string blocks;  // a multiple of 512 bytes
};

// A committed journal over a volume of vlen blocks whose MDB and alternate
// MDB were mdb and alt, with the runs and the direct runs given (each
// direct run's digest is that of the bytes given for it).
std::string journal_bytes(const std::vector<JournalRun>& runs, const std::string& mdb,
                          const std::string& alt, uint32_t vlen,
                          const std::vector<JournalRun>& direct = {}) {
    size_t nblocks = 0;
    for (const JournalRun& r : runs) nblocks += r.blocks.size() / 512;
    size_t table = (runs.size() * 12 + direct.size() * 20 + 511) / 512 * 512;
    std::string j(1536 + table, '\0');
    j.replace(512, 512, mdb);
    j.replace(1024, 512, alt);
    size_t t = 1536;
    for (const JournalRun& r : runs) {
        put(j, t, r.first, 8);
        put(j, t + 8, r.blocks.size() / 512, 4);
        t += 12;
    }
    for (const JournalRun& r : direct) {
        put(j, t, r.first, 8);
        put(j, t + 8, r.blocks.size() / 512, 4);
        put(j, t + 12, digest(r.blocks), 8);
        t += 20;
    }
    for (const JournalRun& r : runs) j += r.blocks;
    std::memcpy(&j[0], "QVJRNL02", 8);
    put(j, 8, runs.size(), 4);
    put(j, 12, nblocks, 4);
    put(j, 28, vlen, 4);
    put(j, 32, direct.size(), 4);
    // jhCheck: the digest of the digests of the MDBs and tables and of each run.
    std::string chain(8, '\0');
    put(chain, 0, digest(j.substr(512, 1024 + table)), 8);
    for (size_t at = 1536 + table; const JournalRun& r : runs) {
        std::string d(8, '\0');
        put(d, 0, digest(j.substr(at, r.blocks.size())), 8);
        chain += d;
        at += r.blocks.size();
    }
    put(j, 16, digest(chain), 8);
    return j;
}

// The version 1 layout: a 512-byte header, the runs, an FNV-1a check.
std::string older_journal_bytes(const std::vector<JournalRun>& runs) {
    size_t nblocks = 0;
    for (const JournalRun& r : runs) nblocks += r.blocks.size() / 512;
    size_t table = (runs.size() * 12 + 511) / 512 * 512;
    std::string j(512 + table, '\0');
    for (size_t i = 0; i < runs.size(); i++) {
        put(j, 512 + i * 12, runs[i].first, 8);
        put(j, 512 + i * 12 + 8, runs[i].blocks.size() / 512, 4);
    }
    for (const JournalRun& r : runs) j += r.blocks;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 512; i < j.size(); i++)
        h = (h ^ static_cast<unsigned char>(j[i])) * 0x100000001b3ull;
    std::memcpy(&j[0], "QVJRNL01", 8);
    put(j, 8, runs.size(), 4);
    put(j, 12, nblocks, 4);
    put(j, 16, h, 8);
    return j;
}

constexpr uint32_t BLOCKS = 1600;
constexpr size_t MDB_AT = 2 * 512;
constexpr size_t ALT_AT = (BLOCKS - 2) * 512;

struct Aside {
    std::string path, aside, why;
};

void note_aside(void* context, const char* path, const char* aside, const char* why) {
    *static_cast<Aside*>(context) = {path, aside, why};
}

class JournalTest : public ::testing::Test {
   protected:
    void SetUp() override {
        image = dir.file("disk.img");
        qtest::make_blank_image(image, BLOCKS);
        ASSERT_EQ(qtest::outcome(vl_format(qtest::library_session(), image.c_str(), 0, "Journal")),
                  "ok");
        before = qtest::read_file(image);
        mdb = before.substr(MDB_AT, 512);
        alt = before.substr(ALT_AT, 512);
        new_mdb = mdb;
        new_mdb[6] ^= 0x5A;  // drLsMod
        journal = journal_path(image);
        session = vl_begin_session();
        vl_on_journal_set_aside(session, note_aside, &told);
    }
    void TearDown() override { vl_end_session(session); }

    // A committed write-out: boot blocks 0-1, block 1500 (free space) and
    // the MDB with a new modification date; block 1400 went straight to the
    // medium before the commit.
    std::string committed() const {
        return journal_bytes(
            {{0, std::string(1024, 'B')}, {2, new_mdb}, {1500, std::string(512, 'F')}}, mdb, alt,
            BLOCKS, {{1400, std::string(512, 'D')}});
    }
    std::string medium_before_replay() const {
        std::string img = before;
        img.replace(1400 * 512, 512, std::string(512, 'D'));
        return img;
    }
    std::string expected_after() const {
        std::string img = medium_before_replay();
        img.replace(0, 1024, std::string(1024, 'B'));
        img.replace(MDB_AT, 512, new_mdb);
        img.replace(1500 * 512, 512, std::string(512, 'F'));
        return img;
    }

    Result<Volume*> mount(MountMode mode = MOUNT_READWRITE) {
        return vl_mount(session, image.c_str(), 0, mode);
    }

    qtest::ScratchDir dir;
    std::string image, before, mdb, alt, new_mdb, journal;
    Session* session = nullptr;
    Aside told;
};

// Killed after the commit, or during a replay that had written some of the
// blocks, the MDB among them: each is finished, by a read-only mount too.
TEST_F(JournalTest, CommittedJournalIsAppliedOverTheStateItWasMadeFor) {
    struct Case {
        const char* label;
        std::function<void(std::string&)> written;  // what reached the medium before the kill
    };
    const Case cases[] = {
        {"nothing in place", [](std::string&) {}},
        {"boot blocks in place", [](std::string& img) { img.replace(0, 1024, 1024, 'B'); }},
        {"the MDB in place", [this](std::string& img) { img.replace(MDB_AT, 512, new_mdb); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string img = medium_before_replay();
        c.written(img);
        qtest::write_file(image, img);
        qtest::write_file(journal, committed());
        Result<Volume*> mounted = mount(MOUNT_READONLY);
        ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
        EXPECT_EQ(qtest::outcome(vl_umount(*mounted)), "ok");
        EXPECT_FALSE(qtest::file_exists(journal));
        EXPECT_TRUE(qtest::read_file(image) == expected_after());
        EXPECT_EQ(told.why, "");
    }
}

// A journal cut short or spoilt never committed: the medium was not yet
// touched, and the journal is dropped.
TEST_F(JournalTest, UncommittedJournalIsDropped) {
    std::string good = committed();
    std::string flipped = good;
    flipped[1600] ^= 1;
    for (const std::string& j : {good.substr(0, good.size() - 1), flipped, std::string(),
                                 good.substr(0, 5), good.substr(0, 1536)}) {
        qtest::write_file(journal, j);
        Result<Volume*> mounted = mount();
        ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
        EXPECT_EQ(qtest::outcome(vl_umount(*mounted)), "ok");
        EXPECT_FALSE(qtest::file_exists(journal));
        EXPECT_TRUE(qtest::read_file(image) == before);
    }
}

// Whatever says the medium is no longer what the journal was committed
// over keeps it from being applied: it is renamed aside, the session is
// told, and the volume is used as the medium holds it.
TEST_F(JournalTest, JournalThatDoesNotFitIsSetAsideAndNeverApplied) {
    const std::string changed_by_another =
        "a journal made for the volume as it was before another program changed it";
    struct Case {
        const char* label;
        std::function<std::string(std::string&)> make;  // changes the medium, gives the journal
        std::string why;
    };
    const Case cases[] = {
        {"another writer changed the MDB",
         [this](std::string& img) {
             img[MDB_AT + 10] ^= 0x01;
             return committed();
         },
         changed_by_another},
        {"another writer changed the alternate MDB",
         [this](std::string& img) {
             img[ALT_AT + 6] ^= 0x01;
             return committed();
         },
         changed_by_another},
        {"an older copy of the image was put back",
         [this](std::string& img) {
             img = before;
             return committed();
         },
         changed_by_another},
        {"another volume was formatted over it",
         [this](std::string& img) {
             img[MDB_AT + 2] ^= 0x01;  // drCrDate
             return committed();
         },
         changed_by_another},
        {"a run lies beyond the volume",
         [this](std::string&) {
             return journal_bytes({{BLOCKS, std::string(512, 'X')}}, mdb, alt, BLOCKS);
         },
         changed_by_another},
        {"a journal of an earlier version",
         [](std::string&) {
             return older_journal_bytes({{1500, std::string(512, 'F')}});
         },
         "a journal of an earlier version"},
        {"a file of the user's", [](std::string&) { return std::string("my notes\n"); },
         "a file that is not a journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string img = medium_before_replay();
        std::string j = c.make(img);
        qtest::write_file(image, img);
        qtest::write_file(journal, j);
        told = {};
        Result<Volume*> mounted = mount();
        ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
        EXPECT_EQ(qtest::outcome(vl_umount(*mounted)), "ok");
        EXPECT_EQ(told.why, c.why);
        EXPECT_EQ(told.path, image);
        EXPECT_EQ(told.aside, journal + ".unused");
        EXPECT_FALSE(qtest::file_exists(journal));
        EXPECT_EQ(qtest::read_file(journal + ".unused"), j) << "set aside as it was";
        unlink((journal + ".unused").c_str());
    }
}

// A name already set aside is kept; the next one gets a number.
TEST_F(JournalTest, SettingAsideKeepsWhatWasSetAsideBefore) {
    qtest::write_file(journal + ".unused", "first");
    qtest::write_file(journal, "second");
    Result<Volume*> mounted = mount();
    ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
    EXPECT_EQ(qtest::outcome(vl_umount(*mounted)), "ok");
    EXPECT_EQ(qtest::read_file(journal + ".unused"), "first");
    EXPECT_EQ(qtest::read_file(journal + ".unused-2"), "second");
}

// A link, a FIFO or a directory where the journal goes is named in the
// failure of every mount, reading ones too; nothing is followed, created
// through it or waited on.
TEST_F(JournalTest, NothingButARegularFileIsTakenForAJournal) {
    std::string target = dir.file("elsewhere");
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string message;
    };
    const Case cases[] = {
        {"dangling link", [&] { ASSERT_EQ(symlink(target.c_str(), journal.c_str()), 0); },
         "\"" + journal + "\" is a symbolic link, not a journal; remove it|0"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); },
         "\"" + journal + "\" is a FIFO, not a journal; remove it|0"},
        {"directory", [&] { ASSERT_EQ(mkdir(journal.c_str(), 0700), 0); },
         "\"" + journal + "\" is a directory, not a journal; remove it|0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.make();
        for (MountMode mode : {MOUNT_READONLY, MOUNT_READWRITE}) {
            Result<Volume*> mounted = mount(mode);
            EXPECT_EQ(qtest::outcome(mounted.status()), c.message);
        }
        EXPECT_FALSE(qtest::file_exists(target));
        EXPECT_TRUE(qtest::read_file(image) == before);
        ASSERT_EQ(::remove(journal.c_str()), 0);
    }
}

// A write-out creates its journal afresh: something at its place when it
// commits fails it, and is neither written through nor truncated.
TEST_F(JournalTest, WriteOutNeverOpensWhatIsAtTheJournalsPlace) {
    Result<Volume*> mounted = mount();
    ASSERT_EQ(qtest::outcome(mounted.status()), "ok");
    std::string target = dir.file("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), journal.c_str()), 0);
    ASSERT_EQ(qtest::outcome(vl_mkdir(*mounted, ":New")), "ok");
    EXPECT_EQ(qtest::outcome(vl_flush(*mounted)), "error writing journal|17");
    EXPECT_FALSE(qtest::file_exists(target));
    unlink(journal.c_str());
    EXPECT_EQ(qtest::outcome(vl_umount(*mounted)), "ok");
    EXPECT_VOLUME_CONSISTENT(image);
}

}  // namespace

}  // namespace quivane
