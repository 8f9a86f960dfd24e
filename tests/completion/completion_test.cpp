// Shell completion, driven the way each shell drives it, on a volume whose
// names hold blanks, wildcard characters and shell syntax: options come from
// --help, HFS paths from the current volume (directories with ':'), host
// paths and known volumes where they belong, and no name is ever run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/command_fixtures.h"
#include "support/harness.h"
#include "support/volume_checker.h"

namespace quivane {

namespace {

struct Row {
    std::vector<std::string> words;  // the line up to the cursor (bash), or its words (zsh)
    std::string offered;             // each candidate in brackets, in order
};

class Completion : public ::testing::Test {
   protected:
    void SetUp() override {
        image = qtest::format_volume(s, "Disk", "disk.img", 1600);
        qtest::hfs_make_dir(image, ":Docs");
        qtest::hfs_make_dir(image, ":Docs:Inner");
        qtest::hfs_make_dir(image, ":My Folder");
        qtest::hfs_make_file(image, ":Docs:readme");
        qtest::hfs_make_file(image, ":$(touch pwned)");
        qtest::hfs_make_file(image, ":star*name");
        qtest::hfs_make_file(image, ":Docs:hidden");
        DirEntry hidden = qtest::hfs_stat(image, ":Docs:hidden");
        hidden.fdflags |= 0x4000;
        qtest::hfs_set_attr(image, ":Docs:hidden", hidden);
        qtest::write_file(s.file("host.txt"), "x");
    }
    void TearDown() override {
        EXPECT_FALSE(qtest::file_exists(s.file("pwned"))) << "a volume name was run by the shell";
        EXPECT_VOLUME_CONSISTENT(image);
    }

    // Runs the script in the shell, in the session's directory with the
    // build tree first on PATH.
    qtest::RunResult shell(const std::string& shell_path, const std::vector<std::string>& args) {
        qtest::RunOptions opts;
        opts.cwd = s.dir();
        opts.env.push_back(
            {"PATH", qtest::build_dir() + ":" +
                         std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")});
        return s.run(shell_path, args, opts);
    }

    qtest::Session s;
    std::string image;
};

std::string quoted_words(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        out += " '";
        for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += "'";
    }
    return out;
}

// Under bash the line editor splits words at ':' as well (COMP_WORDBREAKS),
// so "qls Disk:Do" arrives as qls, Disk, :, Do, as the script below splits
// it; bash-completion joins them again, and a candidate replaces only what
// follows the last colon.
const Row kBashRows[] = {
    // A relative word is completed with a leading ':': "Docs:" would be a volume.
    {{"qls "}, "[:$(touch pwned)][:Docs:][:My Folder:][:star\\*name]"},
    {{"qls d"}, "[:Docs:]"},
    {{"qcd My"}, "[:My Folder:]"},
    {{"qdel st"}, "[star\\*name]"},
    // After a typed ':' the line editor keeps it: the candidate follows it.
    {{"qls :d"}, "[Docs:]"},
    {{"qls Disk:D"}, "[Docs:]"},
    {{"qdir Disk:Docs:"}, "[Inner:][readme]"},
    {{"qls -"},
     "[-1][-a][-b][-c][-d][-f][-i][-l][-m][-q][-r][-s][-t][-x][-w][-C][-F][-N][-Q][-R][-S][-U]"},
    {{"qls -w "}, ""},
    {{"qattrib +"}, "[+i][+l]"},
    {{"qattrib -t "}, ""},
    {{"qcopy host.txt :M"}, "[My Folder:]"},
    {{"qcopy host"}, "[host.txt]"},
    {{"qmount dis"}, "[disk.img]"},
    {{"qformat -s "}, ""},
    {{"qformat -s 1440K -l Name dis"}, "[disk.img]"},
    {{"qvol D"}, "[Disk]"},
    {{"quivane qr"}, "[qrename][qrmdir]"},
    {{"quivane qcd M"}, "[:My Folder:]"},
};

// Runs the completion of bash for the line given as $1 and prints what it
// offers, each candidate in brackets.
std::string bash_driver() {
    return std::string(R"(
[ -r /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion
. ")") + qtest::build_dir() +
           R"(/completion/quivane.bash"
COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDS=() w=
for ((i = 0; i < ${#1}; i++)); do
  c=${1:i:1}
  case $c in
  " ") [[ -n $w ]] && COMP_WORDS+=("$w"); w= ;;
  :) [[ -n $w ]] && COMP_WORDS+=("$w"); COMP_WORDS+=(:); w= ;;
  *) w+=$c ;;
  esac
done
[[ -n $w || $1 == *" " ]] && COMP_WORDS+=("$w")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_quivane "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '[%s]' "${COMPREPLY[@]}"
)";
}

TEST_F(Completion, Bash) {
    for (const Row& row : kBashRows) {
        std::vector<std::string> args = {"-c", bash_driver(), "bash"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        qtest::RunResult r = shell("/bin/bash", args);
        EXPECT_EQ(r.status, 0) << quoted_words(row.words) << r.err;
        std::string got = r.out == "[]" ? "" : r.out;
        EXPECT_EQ(got, row.offered) << quoted_words(row.words);
    }
}

// The options whose --help row names a value (operations.txt lists them
// for completion) take the next word: after any of them nothing is offered,
// where a path would be without the table's word.
TEST_F(Completion, NothingAfterAnOptionThatTakesAValue) {
    int seen = 0;
    for (const Operation* op = operation_table; op->name; op++) {
        std::istringstream help(s.run(op->name, {"--help"}).out);
        for (std::string line; std::getline(help, line);) {
            // "  -w width  line width ...": one blank between option and value.
            if (line.size() < 6 || line.compare(0, 2, "  ") != 0 ||
                (line[2] != '-' && line[2] != '+'))
                continue;
            size_t blank = line.find(' ', 2);
            if (blank == std::string::npos || line[blank + 1] == ' ') continue;
            std::string typed = std::string(op->name) + " " + line.substr(2, blank - 2) + " ";
            qtest::RunResult r = shell("/bin/bash", {"-c", bash_driver(), "bash", typed});
            EXPECT_EQ(r.out, "[]") << typed << r.err;
            ++seen;
        }
    }
    EXPECT_GT(seen, 0);
}

// zsh hands the whole word over (colons included); compadd quotes what it
// inserts. The completion system's calls are replaced by stand-ins that
// print what would be offered.
const Row kZshRows[] = {
    // A relative word is completed with a leading ':': "Docs:" would be a volume.
    {{"qls", ""}, "[:Docs:][:My Folder:][:$(touch pwned)][:star\\*name]"},
    // compadd (a stand-in here) keeps the candidates that fit what is typed;
    // the ':' goes in front when a folder is among them.
    {{"qdel", "st"}, "[Docs:][My Folder:][$(touch pwned)][star\\*name]"},
    {{"qcd", "my"}, "[:Docs:][:My Folder:][:$(touch pwned)][:star\\*name]"},
    {{"qls", ":D"}, "[:Docs:][:My Folder:][:$(touch pwned)][:star\\*name]"},
    {{"qls", "Disk:Docs:"}, "[Disk:Docs:Inner:][Disk:Docs:readme]"},
    {{"qcopy", "x", ":"}, "[:Docs:][:My Folder:][:$(touch pwned)][:star\\*name]"},
    {{"qcopy", "x", "host"}, "[host files]"},
    // compadd itself keeps the candidates that fit what is typed.
    {{"qattrib", "+"}, "[-t][-c][+i][-i][+l][-l]"},
    {{"qvol", ""}, "[Disk][DIR/disk.img]"},
};

// Runs the completion of zsh for the words given as arguments, the last
// one being completed, and prints what it offers.
std::string zsh_driver() {
    return std::string(R"(
compset() { [[ $1 == -P && $PREFIX == *:* ]] || return 1; IPREFIX=${PREFIX%:*}:; PREFIX=${PREFIX##*:}; }
_wanted() { shift 3; "$@"; }
compadd() {
  local suffix= prefix= arr=; local -a rest
  while (( $# )); do
    case $1 in
      -S) suffix=$2; shift 2 ;;
      -P) prefix=$2; shift 2 ;;
      -M) shift 2 ;;
      -a) arr=$2; shift 2 ;;
      --) shift; rest+=("$@"); break ;;
      *) shift ;;
    esac
  done
  local w; for w in ${(P)arr} $rest; do print -rn -- "[$IPREFIX$prefix$w$suffix]"; done
}
_files() { print -rn -- "[host files]"; }
words=("$@"); CURRENT=$#; PREFIX=$words[CURRENT]; IPREFIX=
. ")") + qtest::build_dir() +
           R"(/completion/_quivane"
)";
}

std::string zsh_path() {
    return qtest::file_exists("/bin/zsh") ? "/bin/zsh" : "/usr/bin/zsh";
}

TEST_F(Completion, Zsh) {
    if (!qtest::file_exists(zsh_path())) GTEST_SKIP() << "zsh is not installed";
    for (const Row& row : kZshRows) {
        std::vector<std::string> args = {"-f", "-c", zsh_driver(), "zsh"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        qtest::RunResult r = shell(zsh_path(), args);
        std::string got = r.out;
        for (size_t at; (at = got.find(s.dir())) != std::string::npos;)
            got.replace(at, s.dir().size(), "DIR");
        EXPECT_EQ(got, row.offered) << quoted_words(row.words) << r.err;
    }
}

// qfuse's own script: its options, the -o options one after another, a
// host file for the medium and a folder for the mountpoint.
TEST_F(Completion, Qfuse) {
    const std::string script = qtest::build_dir() + "/completion/qfuse.bash";
    if (!qtest::file_exists(script)) GTEST_SKIP() << "qfuse is not built";
    mkdir(s.file("mnt").c_str(), 0755);
    qtest::write_file(s.file("mfile"), "");
    const Row rows[] = {
        {{"qfuse -"}, "[-f][-d][-o][-h][--help][-V][--version]"},
        {{"qfuse -o u"}, "[uid=][umask=]"},
        {{"qfuse -o ro,file"}, "[ro,file_umask=]"},
        {{"qfuse dis"}, "[disk.img]"},
        {{"qfuse -o ro disk.img m"}, "[mnt]"},
    };
    const std::string driver = R"(
[ -r /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion
. ")" + script + R"("
COMP_LINE=$1 COMP_POINT=${#1}
read -ra COMP_WORDS <<< "$1"
[[ $1 == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_qfuse qfuse "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '[%s]' "${COMPREPLY[@]}"
)";
    for (const Row& row : rows) {
        std::vector<std::string> args = {"-c", driver, "bash"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        qtest::RunResult r = shell("/bin/bash", args);
        EXPECT_EQ(r.out, row.offered) << quoted_words(row.words) << r.err;
    }
    if (!qtest::file_exists(zsh_path())) return;
    qtest::RunResult r = shell(zsh_path(), {"-n", qtest::build_dir() + "/completion/_qfuse"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The scripts name the operations as the build made them from the
// operations' list: every name of the operation table is completed after
// `quivane`, and each shell is told to complete each name.
TEST_F(Completion, EveryOperationOfTheTable) {
    std::string names, offered;
    for (const Operation* op = operation_table; op->name; op++) {
        names += std::string(" ") + op->name;
        offered += std::string("[") + op->name + "]";
    }
    offered += "[--help][--version][--license]";
    qtest::RunResult r = shell("/bin/bash", {"-c", bash_driver(), "bash", "quivane "});
    EXPECT_EQ(r.out, offered) << r.err;
    r = shell("/bin/bash",
              {"-c", ". \"" + qtest::build_dir() + "/completion/quivane.bash\"; complete -p"});
    for (const Operation* op = operation_table; op->name; op++)
        EXPECT_NE(r.out.find(std::string("complete -F _quivane ") + op->name + "\n"),
                  std::string::npos)
            << op->name << ":\n"
            << r.out;
    const std::string zsh = qtest::read_file(qtest::build_dir() + "/completion/_quivane");
    EXPECT_EQ(zsh.substr(0, zsh.find('\n')), "#compdef quivane" + names);
    if (!qtest::file_exists(zsh_path())) GTEST_SKIP() << "zsh is not installed";
    r = shell(zsh_path(), {"-f", "-c", zsh_driver(), "zsh", "quivane", ""});
    EXPECT_EQ(r.out, offered) << r.err;
}

}  // namespace

}  // namespace quivane
