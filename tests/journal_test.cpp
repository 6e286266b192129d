// Priorities in the journal: where JOURNAL_STREAM names the server's stderr
// (or stdout), each error line starts with "<3>" and each warning with
// "<4>", which the journal takes as the line's priority; lines at info carry
// no mark. Unset, or naming another file, the lines are exactly as ever.
// Each case runs the server three ways: JOURNAL_STREAM unset (the lines as
// they always were), naming a file that is not the stream (the same lines),
// and naming the stream itself (the same lines, each with its mark).
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

using namespace greeting_test;

namespace {

// A file the test made, given to the server as stdout or stderr.
struct Capture {
    std::string path;
    Fd fd;

    explicit Capture(const char *tag) : path(temp_path(tag)), fd(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    ~Capture() { unlink(path.c_str()); }

    // "DEVICE:INODE", as systemd writes JOURNAL_STREAM.
    std::string stream_id() const
    {
        struct stat st {};
        fstat(fd.get(), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::string text() const { return read_file(path); }
};

// JOURNAL_STREAM for the programs the test starts meanwhile.
class JournalStream {
public:
    explicit JournalStream(const std::string &value)
    {
        if (value.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    JournalStream(const JournalStream &) = delete;
    JournalStream &operator=(const JournalStream &) = delete;
    ~JournalStream() { unsetenv("JOURNAL_STREAM"); }
};

// What a run wrote on stdout and stderr.
struct Output {
    std::string out, err;
};

// Runs one case with stdout and stderr on the captures; returns once the
// lines it is about are written.
using Provoke = std::function<void(Launch launch, const Capture &out, const Capture &err)>;

// Runs the server with the arguments to its end.
Provoke ends_with(const std::vector<std::string> &args, int expected_status, Stream in = Stream::null)
{
    return [=](Launch launch, const Capture &, const Capture &) {
        launch.argv = {SERVER_PATH};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.in = in;
        EXPECT_EQ(exit_code(run_to_end(launch).status), expected_status);
    };
}

// The server at -c 1 with -v: one silent client holds the only handler, so
// the listener reports the limit (a warning); then both ends of an
// exchange, the progress line and the connection line (info).
void at_the_limit(Launch launch, const Capture &out, const Capture &err)
{
    ServerProcess server({"-c", "1", "-v"}, std::move(launch));
    Fd holder = connect_to(server.port);
    ASSERT_TRUE(eventually([&] { return err.text().find("handlers running") != std::string::npos; }))
        << err.text();
    ASSERT_TRUE(send_all(holder.get(), "hello"));
    EXPECT_EQ(read_until_eof(holder.get(), 10s), exchanged);
    ASSERT_TRUE(eventually([&] { return err.text().find("reply=howdy") != std::string::npos; }))
        << err.text();
    EXPECT_TRUE(eventually([&] { return out.text().find("child started") != std::string::npos; }));
    server.process->stop(SIGTERM);
}

// The server's bind fails on the port of a listener that the test holds,
// the same for every run of the case, so that the lines are the same.
Provoke bind_refused()
{
    return [](Launch launch, const Capture &out, const Capture &err) {
        static Fd holder;
        static std::uint16_t port = 0;
        if (!holder.valid()) {
            sockaddr_storage where{};
            socklen_t len = make_address("127.0.0.1", 0, &where);
            holder.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&where), len), 0);
            ASSERT_EQ(listen(holder.get(), 1), 0);
            ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr *>(&where), &len), 0);
            port = ntohs(reinterpret_cast<sockaddr_in *>(&where)->sin_port);
        }
        ends_with({"-b", "127.0.0.1", std::to_string(port)}, 255)(std::move(launch), out, err);
    };
}

struct MarkCase {
    const char *name;
    Provoke provoke;
    // The mark of each line, in order, where the stream is the journal.
    std::vector<std::string> out_marks;
    std::vector<std::string> err_marks;
};

void PrintTo(const MarkCase &c, std::ostream *os) { *os << c.name; }

// The lines of the plain text, each with its mark.
std::string marked(const std::string &plain, const std::vector<std::string> &marks)
{
    std::vector<std::string> lines = lines_of(plain);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i < marks.size() ? marks[i] : "?") + lines[i] + "\n";
    return text;
}

enum class Naming {
    unset,
    another_file,
    the_streams
};

Output run_case(const MarkCase &c, Naming naming)
{
    Capture out("journal-out"), err("journal-err"), other("journal-other");
    std::string value;
    if (naming == Naming::another_file)
        value = other.stream_id();
    // stdout and stderr are one stream into the journal under systemd; here
    // they are two files, so each case names the one its lines are on.
    if (naming == Naming::the_streams)
        value = c.out_marks.empty() ? err.stream_id() : out.stream_id();
    JournalStream journal(value);
    Launch launch;
    launch.out = Stream::given;
    launch.out_fd = out.fd.get();
    launch.err = Stream::given;
    launch.err_fd = err.fd.get();
    c.provoke(launch, out, err);
    return {out.text(), err.text()};
}

class JournalMarks : public testing::TestWithParam<MarkCase> {};

TEST_P(JournalMarks, OnlyWhereTheStreamIsTheJournal)
{
    const MarkCase &c = GetParam();
    Output plain = run_case(c, Naming::unset);
    ASSERT_FALSE(plain.out.empty() && plain.err.empty());
    EXPECT_EQ(plain.out.find('<'), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err.find('<'), std::string::npos) << plain.err;

    Output elsewhere = run_case(c, Naming::another_file);
    EXPECT_EQ(elsewhere.out, plain.out);
    EXPECT_EQ(elsewhere.err, plain.err);

    Output journal = run_case(c, Naming::the_streams);
    if (c.out_marks.empty()) {
        EXPECT_EQ(journal.err, marked(plain.err, c.err_marks));
        EXPECT_EQ(journal.out, plain.out);
    } else {
        EXPECT_EQ(journal.out, marked(plain.out, c.out_marks));
        EXPECT_EQ(journal.err, plain.err);
    }
}

// A running server's lines, whose text varies from run to run (pids,
// ports, times): the warning at the limit is marked, the progress and
// connection lines (info) are not.
TEST(JournalMarksOfARunningServer, WarningMarkedAndInfoLinesPlain)
{
    for (Naming naming : {Naming::unset, Naming::another_file, Naming::the_streams}) {
        // stderr is named here; stdout, with the progress line, below.
        MarkCase c{"at_limit", at_the_limit, {}, {}};
        Output got = run_case(c, naming);
        std::vector<std::string> err = lines_of(got.err);
        ASSERT_EQ(err.size(), 2u) << got.err;
        std::string program = SERVER_PATH;
        std::string warning = program + ": 1 handlers running; new connections wait";
        EXPECT_EQ(err[0], (naming == Naming::the_streams ? "<4>" : "") + warning);
        EXPECT_EQ(err[1].rfind("pid=", 0), 0u) << err[1];
        EXPECT_EQ(got.out.find('<'), std::string::npos) << got.out;
    }
    // The progress line, on a stdout that is the journal: info, no mark.
    MarkCase on_stdout{"at_limit_stdout", at_the_limit, {""}, {}};
    Output got = run_case(on_stdout, Naming::the_streams);
    std::vector<std::string> out = lines_of(got.out);
    ASSERT_EQ(out.size(), 1u) << got.out;
    EXPECT_NE(out[0].find(" child started"), std::string::npos);
    EXPECT_EQ(out[0].find('<'), std::string::npos);
}

const std::vector<std::string> err = {"<3>"};

INSTANTIATE_TEST_SUITE_P(
    Table, JournalMarks,
    testing::Values(MarkCase{"invalid_port", ends_with({"80x"}, 255), {}, err},
                    MarkCase{"invalid_limit", ends_with({"-c", "0", "8080"}, 255), {}, err},
                    MarkCase{"invalid_address", ends_with({"-b", "localhost", "8080"}, 255), {}, err},
                    MarkCase{"inetd_with_port", ends_with({"-i", "8080"}, 255), {}, err},
                    MarkCase{"stdin_not_a_socket", ends_with({"-i"}, 255), {}, err},
                    // perror's shape, then the explanation: both errors.
                    MarkCase{"bind_refused", bind_refused(), {}, {"<3>", "<3>"}},
                    // The usage lines of a wrong command line, on stdout.
                    MarkCase{"usage", ends_with({}, 255), {"<3>", "<3>"}, {}},
                    // The help is no error: unmarked on a journal stdout.
                    MarkCase{"help", ends_with({"--help"}, 0), {"", "", "", "", "", "", "", "", "", "", "", ""}, {}}),
    [](const testing::TestParamInfo<MarkCase> &p) { return std::string(p.param.name); });

}  // namespace
