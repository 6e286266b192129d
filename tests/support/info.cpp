/*
 * Runs a program once for one case and checks its exit status, stderr and stdout. A full stdout is
 * settled first, then the version line; only a help case goes on to the usage and option lines.
 */
#include "info.h"

#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace greeting_test {

void expect_info_answer(const std::string &program, const std::string &name, const InfoCase &c,
                        const std::string &usage, const std::vector<std::string> &described)
{
    Launch launch = launch_of({program});
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    // Declared outside the branch because launch.out_fd only borrows the number, so the descriptor
    // has to stay open until the run has ended.
    Fd full;
    if (c.full_stdout) {
        full.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(full.valid());
        launch.out = Stream::given;
        launch.out_fd = full.get();
    }
    Finished run = run_to_end(launch);
    if (c.full_stdout) {
        EXPECT_EQ(exit_code(run.status), 255);
        EXPECT_EQ(run.err, program + ": cannot write standard output: No space left on device\n");
        return;
    }
    EXPECT_EQ(exit_code(run.status), 0);
    EXPECT_EQ(run.err, "");
    if (c.version) {
        EXPECT_EQ(run.out, name + " (greeting) " + GREETING_VERSION + "\n");
        return;
    }
    // The usage lines, then one line for each option and argument.
    std::istringstream lines(run.out);
    std::string line;
    std::string shown;
    for (auto n = std::count(usage.begin(), usage.end(), '\n') + 1; n > 0; --n) {
        std::getline(lines, line);
        shown += (shown.empty() ? "" : "\n") + line;
    }
    EXPECT_EQ(shown, usage);
    std::vector<std::string> seen;
    // The search for the gap starts at index 2, past an indent: "  -h  show help" gives "  -h". A
    // line without a gap is kept whole.
    while (std::getline(lines, line))
        seen.push_back(line.substr(0, line.find("  ", 2)));
    EXPECT_EQ(seen, described);
}

}  // namespace greeting_test
