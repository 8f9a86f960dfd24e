// The corpus of foreign volumes, in the manner of a file system's image
// tests: each case is a volume made by another writer, the commands run on
// it and the transcript expected of them. After the commands both checkers
// judge the volume.
//
// tests/images/GROUP/            cmds and expect, shared by the group's cases
// tests/images/GROUP/CASE/script how the case's volume disk.img is made:
//     newfs BYTES        Apple's newfs_hfs -h over an image of that size
//                        (the case is skipped without Apple's tools)
//     newfs-plus BYTES [OPTION ...]  an HFS+ volume by Apple's newfs_hfs
//                        with those options (-J journaled, -s HFSX)
//     fixture OPT=V ...  built byte by byte by GROUP/make-fixture.pl
//     wrapped FORMAT GROUP OPT=V ...  the image GROUP/make-fixture.pl (or
//                        make-mfs.pl) builds, in a container or wrapper
//                        tests/images/make-container.pl writes
//     plus-fixture OPT=V ...  an HFS+ volume built by
//                        GROUP/make-plus-fixture.pl
// tests/images/GROUP/CASE/apple  (optional) the problem lines Apple's
//     checker reports of the volume as made: a variation it does not
//     accept itself; the volume after the commands may show only these.
// tests/images/GROUP/readonly  (optional) the group's images are of a
//     format quivane only reads (MFS, a compressed container): instead of
//     the checkers, the image must be byte for byte as it was made.
//
// cmds: one command per line, run in a scratch directory holding hello.txt;
// "cat FILE" shows a host file (carriage returns as line ends), "files DIR"
// the files under a host directory with their sizes; a leading
// "-" keeps a command's output out of the transcript. The transcript has
// "$ command", its output and errors, and "[exit N]" when it fails; dates
// read <date>. Our checker judges HFS volumes; Apple's judges HFS+ ones too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/apple_checker.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

const std::string& corpus() {
    static const std::string dir = qtest::source_dir() + "/tests/images";
    return dir;
}

std::vector<std::string> subdirs(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            struct stat st;
            if (name[0] != '.' && stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// GROUP/CASE of every case.
std::vector<std::string> cases() {
    std::vector<std::string> out;
    for (const std::string& group : subdirs(corpus()))
        for (const std::string& c : subdirs(corpus() + "/" + group))
            if (qtest::file_exists(corpus() + "/" + group + "/" + c + "/script"))
                out.push_back(group + "/" + c);
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::string without_dates(const std::string& text) {
    static const std::regex full(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})");
    static const std::regex listing(R"([A-Z][a-z]{2} [ 0-9]\d ( \d{4}|\d\d:\d\d))");
    return std::regex_replace(std::regex_replace(text, full, "<date>"), listing, "<date>");
}

// Whether the image holds an HFS+ volume, bare or wrapped, which our
// checker (of HFS) does not judge.
bool holds_hfs_plus(const std::string& image) {
    std::string head = qtest::read_file(image).substr(0, 1024 + 128);
    if (head.size() < 1024 + 128) return false;
    std::string sig = head.substr(1024, 2);
    return sig == "H+" || sig == "HX" || (sig == "BD" && head.substr(1024 + 124, 2) == "H+");
}

class ImageCase : public ::testing::TestWithParam<std::string> {
   protected:
    std::string dir() const { return corpus() + "/" + GetParam(); }
    // The case's own file, else its group's.
    std::string shared(const std::string& name) const {
        std::string own = dir() + "/" + name;
        return qtest::file_exists(own) ? own : dir() + "/../" + name;
    }

    // Makes disk.img as the script says: empty, or why it was not made
    // ("skip: ..." when a tool is missing).
    std::string make_image(const std::string& image) {
        std::vector<std::string> w = words(qtest::read_file(dir() + "/script"));
        if (w.empty()) return "empty script";
        qtest::RunResult r;
        if (w[0] == "newfs" && w.size() == 2) {
            if (qtest::apple_hfs_dir().empty()) return "skip: " + qtest::apple_hfs_skip_reason();
            qtest::write_file(image, "");
            if (truncate(image.c_str(), std::stoll(w[1])) != 0) return "cannot size " + image;
            r = qtest::run(qtest::apple_hfs_dir() + "/newfs_hfs", {"-h", image}, opts_);
        } else if (w[0] == "newfs-plus" && w.size() >= 2) {
            if (qtest::apple_hfs_dir().empty()) return "skip: " + qtest::apple_hfs_skip_reason();
            qtest::write_file(image, "");
            if (truncate(image.c_str(), std::stoll(w[1])) != 0) return "cannot size " + image;
            std::vector<std::string> args(w.begin() + 2, w.end());
            args.insert(args.end(), {"-v", "Untitled", image});
            r = qtest::run(qtest::apple_hfs_dir() + "/newfs_hfs", args, opts_);
        } else if (w[0] == "plus-fixture") {
            std::vector<std::string> args{shared("make-plus-fixture.pl"), image};
            args.insert(args.end(), w.begin() + 1, w.end());
            r = qtest::run("/usr/bin/perl", args, opts_);
        } else if (w[0] == "fixture") {
            std::string maker = shared("make-fixture.pl");
            if (!qtest::file_exists(maker)) maker = shared("make-mfs.pl");
            std::vector<std::string> args{maker, image};
            args.insert(args.end(), w.begin() + 1, w.end());
            r = qtest::run("/usr/bin/perl", args, opts_);
        } else if (w[0] == "wrapped" && w.size() >= 3) {
            std::vector<std::string> args{corpus() + "/make-container.pl", image, w[1],
                                          corpus() + "/" + w[2]};
            args.insert(args.end(), w.begin() + 3, w.end());
            r = qtest::run("/usr/bin/perl", args, opts_);
        } else {
            return "unknown script " + w[0];
        }
        return r.status == 0 ? "" : w[0] + " failed: " + r.out + r.err;
    }

    std::string run_commands() {
        std::string transcript;
        for (const std::string& raw : lines_of(qtest::read_file(shared("cmds")))) {
            bool quiet = raw[0] == '-';
            std::string line = quiet ? raw.substr(1) : raw;
            std::vector<std::string> w = words(line);
            std::string out;
            if (w[0] == "cat" && w.size() == 2) {
                out = qtest::read_file(session_.file(w[1]));
                std::replace(out.begin(), out.end(), '\r', '\n');
            } else if (w[0] == "files" && w.size() == 2) {
                out = files_under(session_.file(w[1]), "");
            } else {
                qtest::RunResult r = session_.run(w[0], {w.begin() + 1, w.end()}, opts_);
                out = r.out + r.err;
                if (r.status != 0) out += "[exit " + std::to_string(r.status) + "]\n";
                if (quiet) out = r.status != 0 ? out : "";
            }
            transcript += "$ " + raw + "\n" + out;
        }
        return without_dates(transcript);
    }

    // The files under dir, a line each: the path below it and the size.
    static std::string files_under(const std::string& dir, const std::string& prefix) {
        std::string out;
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st;
            std::string path = dir + "/" + name;
            if (stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode))
                out += files_under(path, prefix + name + "/");
            else
                out += prefix + name + " " + std::to_string(st.st_size) + "\n";
        }
        return out;
    }

    qtest::Session session_;
    qtest::RunOptions opts_ = [] {
        qtest::RunOptions o;
        o.env = {{"TZ", "UTC"}};
        return o;
    }();
};

TEST_P(ImageCase, CommandsGiveTheExpectedTranscriptAndACleanVolume) {
    std::string image = session_.file("disk.img");
    std::string why = make_image(image);
    if (why.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << why.substr(6);
    }
    ASSERT_EQ(why, "");
    qtest::write_file(session_.file("hello.txt"), "Hello, world\n");
    if (qtest::file_exists(shared("readonly"))) {
        std::string made = qtest::read_file(image);
        EXPECT_EQ(run_commands(), qtest::read_file(shared("expect")));
        EXPECT_TRUE(qtest::read_file(image) == made) << "the image changed";
        return;
    }
    std::string foreign = qtest::read_file(dir() + "/apple");
    if (!qtest::apple_hfs_dir().empty()) {
        ASSERT_EQ(qtest::apple_fsck_problems(image), foreign)
            << "Apple's checker on the volume as made";
    }

    EXPECT_EQ(run_commands(), qtest::read_file(shared("expect")));

    if (!holds_hfs_plus(image)) {
        qtest::CheckReport ours = qtest::check_volume(image);
        EXPECT_TRUE(ours.consistent()) << qtest::format_report(ours);
    }
    if (!qtest::apple_hfs_dir().empty()) {
        for (const std::string& problem : lines_of(qtest::apple_fsck_problems(image)))
            EXPECT_NE(foreign.find(problem + "\n"), std::string::npos)
                << "Apple's checker now finds: " << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ImageCase, ::testing::ValuesIn(cases()), [](const auto& p) {
    std::string name = p.param;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); },
        '_');
    return name;
});

}  // namespace

}  // namespace quivane
