// Black-box tests of the client: against the real server, against scripted
// peers that play their steps from a table, and with refused input.
#include "info.h"
#include "net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

using namespace greeting_test;

namespace {

Finished run_client(const std::vector<std::string> &args)
{
    Launch launch = launch_of({CLIENT_PATH});
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return run_to_end(launch);
}

const std::string greeting = "GOT: " + welcome;

// Against the real server. The empty message must not wait for the
// server's time limit: its deadline is far below that limit.
struct ServerCase {
    const char *name;
    std::string message;
    std::string reply;
};
void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }

class AgainstServer : public SharedServer<testing::TestWithParam<ServerCase>> {};

TEST_P(AgainstServer, PrintsWhatPassesAndExitsZero)
{
    const ServerCase &c = GetParam();
    Finished run = run_client({"127.0.0.1", std::to_string(port()), c.message});
    EXPECT_EQ(run.out, greeting + "SENT: " + c.message + "\nGOT: " + c.reply);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(exit_code(run.status), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, AgainstServer, testing::Values(
    ServerCase{"keyword", "hello there", howdy},
    ServerCase{"no_keyword", "good day", lamer},
    ServerCase{"empty_message", "", lamer},
    ServerCase{"longer_than_200_bytes", "hello" + std::string(250, 'z'), howdy},
    ServerCase{"keyword_beyond_200_bytes", std::string(250, 'z') + "hello", lamer},
    ServerCase{"format_characters", "%s%n%x hello %%", howdy}),
    [](const testing::TestParamInfo<ServerCase> &p) { return p.param.name; });

// Against a scripted peer: what the client prints, its exit status, and
// what the peer received from it.
struct PeerCase {
    const char *name;
    std::vector<Step> steps;
    std::string message;
    std::string out;
    std::string received;
    std::string err = "";
    int code = 0;
};
void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.name; }

class AgainstPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(AgainstPeer, PrintsExactlyWhatEachReadBrought)
{
    const PeerCase &c = GetParam();
    ScriptedPeer peer(c.steps);
    Finished run = run_client({"127.0.0.1", std::to_string(peer.port()), c.message});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(exit_code(run.status), c.code);
    EXPECT_EQ(peer.received(), c.received);
}

Step send(std::string bytes) { return {Step::send, std::move(bytes), {}}; }
const Step receive{Step::receive, "", {}};
const Step receive_all{Step::receive_all, "", {}};
const Step half_close{Step::half_close, "", {}};
const Step close_now{Step::close, "", {}};
const Step reset_now{Step::reset, "", {}};

INSTANTIATE_TEST_SUITE_P(Table, AgainstPeer, testing::Values(
    PeerCase{"peer_closes_at_once", {close_now}, "x", "GOT: SENT: x\nGOT: ", ""},
    PeerCase{"greeting_without_line_feed", {send("Hi"), receive, send("ok"), close_now},
             "x", "GOT: HiSENT: x\nGOT: ok", "x"},
    PeerCase{"zero_byte_ends_the_text", {send(std::string("ab\0cd", 5)), receive,
             send(std::string("ef\0gh\n", 6)), close_now},
             "x", "GOT: abSENT: x\nGOT: ef", "x"},
    PeerCase{"reads_at_most_99_bytes", {send(std::string(150, 'a')), receive, close_now},
             "x", "GOT: " + std::string(99, 'a') + "SENT: x\nGOT: " + std::string(51, 'a'), "x"},
    PeerCase{"second_read_shorter_than_first",
             {send("a rather long greeting\n"), receive, send("ok"), close_now},
             "x", "GOT: a rather long greeting\nSENT: x\nGOT: ok", "x"},
    PeerCase{"format_characters_printed_unchanged",
             {send("100% %s %n\n"), receive, send("%d%%"), close_now},
             "%s%n", "GOT: 100% %s %n\nSENT: %s%n\nGOT: %d%%", "%s%n"},
    PeerCase{"peer_gets_exactly_the_message",
             {send("hi\n"), receive, send("bye\n"), half_close, receive_all},
             "two words %s", "GOT: hi\nSENT: two words %s\nGOT: bye\n", "two words %s"},
    PeerCase{"empty_message_ends_the_sending_side",
             {send("hi\n"), receive_all, send("r\n"), close_now},
             "", "GOT: hi\nSENT: \nGOT: r\n", ""},
    PeerCase{"peer_resets_after_the_message", {send("Welc"), receive, reset_now},
             "x", "GOT: WelcSENT: x\n", "x", "read: Connection reset by peer\n", 255},
    PeerCase{"peer_resets_before_the_greeting", {reset_now},
             "x", "", "", "read: Connection reset by peer\n", 255}),
    [](const testing::TestParamInfo<PeerCase> &p) { return p.param.name; });

// A peer that sends part of a greeting and resets at once. Where the reset
// meets the client decides how it ends: the send dies of SIGPIPE or reports
// the reset, or the second read reports it. In every case what was already
// printed reaches stdout.
TEST(ClientHostilePeer, ResetDuringGreetingLosesNoOutput)
{
    ScriptedPeer peer({send("Welc"), reset_now});
    Finished run = run_client({"127.0.0.1", std::to_string(peer.port()), "x"});
    if (WIFSIGNALED(run.status)) {
        EXPECT_EQ(WTERMSIG(run.status), SIGPIPE);
        EXPECT_EQ(run.out, "GOT: Welc");
        EXPECT_EQ(run.err, "");
    } else if (run.err.rfind("write", 0) == 0) {
        EXPECT_EQ(exit_code(run.status), 255);
        EXPECT_EQ(run.out, "GOT: Welc");
        EXPECT_EQ(run.err, "write: Connection reset by peer\n");
    } else {
        EXPECT_EQ(exit_code(run.status), 255);
        EXPECT_EQ(run.out, "GOT: WelcSENT: x\n");
        EXPECT_EQ(run.err, "read: Connection reset by peer\n");
    }
}

// A peer that floods: the client takes 99 bytes a read and ends normally.
TEST(ClientHostilePeer, MebibyteFloodIsReadInTwoSlices)
{
    ScriptedPeer peer({send(std::string(1 << 20, 'm')), close_now});
    Finished run = run_client({"127.0.0.1", std::to_string(peer.port()), "x"});
    const std::string slice(99, 'm');
    EXPECT_EQ(run.out, "GOT: " + slice + "SENT: x\nGOT: " + slice);
    EXPECT_EQ(exit_code(run.status), 0);
}

// A peer that never sends: the client waits, as documented, with nothing
// printed, until it is stopped.
TEST(ClientHostilePeer, SilentPeerKeepsTheClientWaiting)
{
    ScriptedPeer peer({Step{Step::pause, "", 1500ms}, close_now});
    Process client(launch_of({CLIENT_PATH, "127.0.0.1", std::to_string(peer.port()), "x"}));
    EXPECT_FALSE(client.wait_for(1s).has_value()) << "the client ended on its own";
    client.stop(SIGKILL);
    EXPECT_EQ(client.out(), "");
}

// Started without stdout, the client still holds the exchange, and none of
// its printing goes into the connection.
TEST(ClientStreams, ClosedStdoutSendsOnlyTheMessage)
{
    ScriptedPeer peer({send("hi\n"), receive, send("bye\n"), half_close, receive_all});
    Launch launch = launch_of({CLIENT_PATH, "127.0.0.1", std::to_string(peer.port()), "x"});
    launch.out = Stream::closed;
    EXPECT_EQ(exit_code(run_to_end(launch).status), 0);
    EXPECT_EQ(peer.received(), "x");
}

// Standard output that cannot be written: the exchange is held all the same
// (the server gets the message), and the loss is reported instead of ending
// with status 0 as if all had been printed.
TEST(ClientStreams, UnwritableStdoutIsReportedWithStatus255)
{
    ScriptedPeer peer({send("hi\n"), receive, send("bye\n"), half_close, receive_all});
    Launch launch = launch_of({CLIENT_PATH, "127.0.0.1", std::to_string(peer.port()), "x"});
    Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    launch.out = Stream::given;
    launch.out_fd = full.get();
    Finished run = run_to_end(launch);
    EXPECT_EQ(exit_code(run.status), 255);
    EXPECT_EQ(run.err, std::string(CLIENT_PATH) + ": cannot write standard output: No space left on device\n");
    EXPECT_EQ(peer.received(), "x");
}

// --help, -h and --version as the first argument: the answer on stdout and
// status 0, whatever follows; with stdout unwritable, a complaint on stderr
// and status 255.
class ClientInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(ClientInfo, OnStdoutWithStatus0)
{
    const std::string me = CLIENT_PATH;
    expect_info_answer(me, "client", GetParam(), client_usage(me),
                       {"  IP", "  PORT", "  MSG", "  -h, --help", "  --version"});
}

INSTANTIATE_TEST_SUITE_P(Table, ClientInfo, testing::Values(
    InfoCase{"long_help", {"--help"}, false},
    InfoCase{"short_help", {"-h"}, false},
    InfoCase{"help_before_three_arguments", {"--help", "80", "x"}, false},
    InfoCase{"version", {"--version"}, true},
    InfoCase{"help_to_a_full_disk", {"-h"}, false, true},
    InfoCase{"version_to_a_full_disk", {"--version"}, true, true}),
    [](const testing::TestParamInfo<InfoCase> &p) { return p.param.name; });

}  // namespace
