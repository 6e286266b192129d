// Black-box tests of tamsel: the two report lines, the pause that follows
// them, and an exit status that is always 0.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace greeting_test;

namespace {

const std::string report = "This is correct: 1010\nThis isn't: 1010.  Why?\n";
const std::string prompt = "Press Enter to continue . . . ";

struct RunCase {
    const char *name;
    Stream in;
    std::string input;
    std::vector<std::string> args;
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class Tamsel : public testing::TestWithParam<RunCase> {};

// Whatever stdin holds and whatever the arguments, the report comes first,
// the prompt after it, and the run ends on its own with 0.
TEST_P(Tamsel, ReportThenPromptThenExitZero)
{
    const RunCase &c = GetParam();
    Launch launch = launch_of({TAMSEL_PATH});
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    launch.in = c.in;
    launch.input = c.input;
    Finished run = run_to_end(launch);
    EXPECT_EQ(exit_code(run.status), 0);
    EXPECT_EQ(run.out, report + prompt);
    EXPECT_EQ(run.err, "");
}

const std::vector<std::string> odd_args = {"-x", "--help", "", "%s%n", "two words", "$(true)"};

INSTANTIATE_TEST_SUITE_P(Table, Tamsel, testing::Values(
    RunCase{"stdin_closed", Stream::closed, "", {}},
    RunCase{"stdin_empty", Stream::null, "", {}},
    RunCase{"stdin_one_line", Stream::pipe, "\n", {}},
    RunCase{"stdin_several_lines", Stream::pipe, "a\nb\nc\n", {}},
    RunCase{"stdin_closed_with_arguments", Stream::closed, "", odd_args},
    RunCase{"stdin_empty_with_arguments", Stream::null, "", odd_args},
    RunCase{"stdin_one_line_with_arguments", Stream::pipe, "\n", odd_args}),
    [](const testing::TestParamInfo<RunCase> &p) { return p.param.name; });

struct LostStdoutCase {
    const char *name;
    Stream out;
    bool broken_pipe;  // stdout a pipe whose reader has gone
};
void PrintTo(const LostStdoutCase &c, std::ostream *os) { *os << c.name; }

class TamselLostStdout : public testing::TestWithParam<LostStdoutCase> {};

// When stdout cannot take the report the writes fail quietly: no complaint,
// no death by SIGPIPE, status 0.
TEST_P(TamselLostStdout, WritesNothingAndExitsZero)
{
    const LostStdoutCase &c = GetParam();
    Launch launch = launch_of({TAMSEL_PATH});
    launch.out = c.out;
    Fd write_end;
    if (c.broken_pipe) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[0]);
        write_end.reset(p[1]);
        launch.out_fd = write_end.get();
    }
    Finished run = run_to_end(launch);
    EXPECT_EQ(exit_code(run.status), 0) << "wait status " << run.status;
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, TamselLostStdout, testing::Values(
    LostStdoutCase{"closed", Stream::closed, false},
    LostStdoutCase{"pipe_without_reader", Stream::given, true}),
    [](const testing::TestParamInfo<LostStdoutCase> &p) { return p.param.name; });

}  // namespace
