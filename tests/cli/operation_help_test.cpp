// Every option an operation accepts is listed in its --help, one line each,
// and in its manual page; and every option listed there is accepted. Which
// options are accepted is found by trying every letter and digit after '-'
// and '+' on a fresh volume: a letter is an option when the run neither
// rejects it with the usage message nor behaves as if it were an ordinary
// operand. So an option added to any operation must be documented.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/command_fixtures.h"
#include "support/harness.h"

namespace quivane {

namespace {

using qtest::RunResult;

// Every name of the operation table.
std::vector<const char*> operation_names() {
    std::vector<const char*> names;
    for (const Operation* op = operation_table; op->name; op++) names.push_back(op->name);
    return names;
}

// The operation whose manual page describes op: op itself, or the
// operation with op's handler that has a page of its own (qls for qdir).
std::string page_of(const std::string& op) {
    OperationHandler handler = find_operation(op.c_str());
    for (const Operation* row = operation_table; row->name; row++)
        if (row->handler == handler &&
            qtest::file_exists(qtest::source_dir() + "/doc/man/" + row->name + ".scd"))
            return row->name;
    return op;
}

// Stands where the option was, as an operand that names nothing.
const std::string kPlainOperand = "Zq";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

class Probe {
   public:
    Probe() {
        image_ = qtest::format_volume(s_, "Probe", "disk.img", 1600);
        image_bytes_ = qtest::read_file(image_);
        state_ = qtest::state_file(s_);
    }

    // The run of op with word before the operands, on the volume as it was
    // made, with word spelled as the plain operand in what it printed.
    std::string outcome(const std::string& op, const std::string& word,
                        const std::vector<std::string>& operands) {
        qtest::write_file(image_, image_bytes_);
        qtest::write_file(s_.home() + "/hfs.cfg", state_);
        std::vector<std::string> args{word};
        args.insert(args.end(), operands.begin(), operands.end());
        qtest::RunOptions opts;
        opts.cwd = s_.dir();
        RunResult r = s_.run(op, args, opts);
        for (const std::string& host : {word, std::string("a"), std::string("b")})
            unlink(s_.file(host).c_str());
        if (r.err.find("Usage: ") != std::string::npos) return "usage";
        return std::to_string(r.status) + "\n" + replaced(r.out, word, kPlainOperand) + "\n" +
               replaced(r.err, word, kPlainOperand);
    }

    // The options op accepts, as "-x" or "+x".
    std::set<std::string> accepted(const std::string& op) {
        const std::vector<std::vector<std::string>> shapes = {{}, {"a", "b"}};
        std::vector<std::string> plain;
        for (const auto& operands : shapes) plain.push_back(outcome(op, kPlainOperand, operands));
        std::set<std::string> found;
        const std::string letters =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (char sign : {'-', '+'}) {
            for (char c : letters) {
                const std::string option{sign, c};
                for (size_t i = 0; i < shapes.size(); i++) {
                    std::string got = outcome(op, option, shapes[i]);
                    if (got != "usage" && got != plain[i]) {
                        found.insert(option);
                        break;
                    }
                }
            }
        }
        return found;
    }

   private:
    qtest::Session s_;
    std::string image_;
    std::string image_bytes_;
    std::string state_;
};

// The options --help lists: the first word of each line "  -x ..." or "  +x ...".
std::set<std::string> help_options(const std::string& help) {
    std::set<std::string> found;
    std::istringstream in(help);
    static const std::regex line("^  ([-+][A-Za-z0-9])( .*)?$");
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line)) found.insert(m[1]);
    return found;
}

std::string manual_source(const std::string& op) {
    return qtest::read_file(qtest::source_dir() + "/doc/man/" + page_of(op) + ".scd");
}

class OperationHelp : public ::testing::TestWithParam<const char*> {};

TEST_P(OperationHelp, EveryAcceptedOptionIsDocumentedAndEveryDocumentedOneAccepted) {
    const std::string op = GetParam();
    qtest::Session s;
    RunResult help = s.run(op, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const std::set<std::string> listed = help_options(help.out);
    const std::string manual = manual_source(op);

    Probe probe;
    const std::set<std::string> accepted = probe.accepted(op);
    for (const std::string& option : accepted) {
        EXPECT_TRUE(listed.count(option)) << op << " --help does not list " << option << ":\n"
                                          << help.out;
        // In the page's source an option is set in bold: *-x*.
        EXPECT_NE(manual.find("*" + option + "*"), std::string::npos)
            << op << "(1) does not describe " << option;
    }
    for (const std::string& option : listed)
        EXPECT_TRUE(accepted.count(option))
            << op << " --help lists " << option << ", which it does not accept";
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationHelp, ::testing::ValuesIn(operation_names()),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

// The rendered pages, where the renderer was found at build time: each
// operation's own, or one that points to the page of the operation it is a
// form of; quivane(1) tells of each and lists each page.
TEST(ManualPages, RenderedForEveryOperation) {
    const std::string dir = qtest::build_dir() + "/man/man1/";
    const std::string overview = qtest::read_file(qtest::source_dir() + "/doc/man/quivane.scd.in");
    const bool rendered = qtest::file_exists(dir + "quivane.1");
    const std::string index = rendered ? qtest::read_file(dir + "quivane.1") : "";
    for (const char* op : operation_names()) {
        const std::string name = op, page = page_of(op);
        EXPECT_NE(overview.find("*" + name + "*"), std::string::npos)
            << "quivane(1) does not tell of " << name;
        if (!rendered) continue;
        const std::string text = qtest::read_file(dir + name + ".1");
        if (page != name) {
            EXPECT_EQ(text, ".so man1/" + page + ".1\n") << name;
            continue;
        }
        EXPECT_NE(text.find(".TH \"" + name + "\" \"1\""), std::string::npos) << name;
        EXPECT_NE(index.find("\\fB" + name + "\\fR(1)"), std::string::npos)
            << "quivane(1) does not list " << name << "(1)";
    }
    if (!rendered) GTEST_SKIP() << "scdoc was not found at build time";
}

}  // namespace

}  // namespace quivane
