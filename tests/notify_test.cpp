// Readiness and status to a service manager: the notify module driven
// directly against a datagram socket of the test's own, then the server
// itself, which must say READY=1 once it listens and STOPPING=1 when a
// graceful stop begins, and serve as before whatever NOTIFY_SOCKET says.
#include "net.h"
#include "notify.h"
#include "process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace greeting_test;

namespace {

// A datagram socket that plays the service manager: bound at a path in a
// directory of its own, or at an abstract name. name() is what
// NOTIFY_SOCKET holds for it.
class NotifyReceiver {
public:
    explicit NotifyReceiver(bool abstract)
    {
        fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (abstract) {
            name_ = "@greeting-notify-test-" + std::to_string(getpid());
        } else {
            char dir[] = "/tmp/notify-test.XXXXXX";
            dir_ = mkdtemp(dir);
            name_ = dir_ + "/notify";
        }
        memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract)
            address.sun_path[0] = '\0';
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), length), 0) << strerror(errno);
        // As systemd does, to learn who sent each message.
        int on = 1;
        setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    ~NotifyReceiver()
    {
        if (!dir_.empty()) {
            unlink(name_.c_str());
            rmdir(dir_.c_str());
        }
    }
    const std::string &name() const { return name_; }
    // The next datagram, or "<none>" when none comes before the deadline.
    std::string next(std::chrono::milliseconds deadline = 10s)
    {
        pollfd p = {fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline.count())) != 1)
            return "<none>";
        char buf[512];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part = {buf, sizeof buf};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_.get(), &message, 0);
        sender_ = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred who{};
                memcpy(&who, CMSG_DATA(c), sizeof who);
                sender_ = who.pid;
            }
        }
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }
    // The process that sent the datagram that next() returned last.
    pid_t sender() const { return sender_; }

private:
    Fd fd_;
    std::string dir_;
    std::string name_;
    pid_t sender_ = 0;
};

// ---- the module ----

struct AddressCase {
    const char *name;
    const char *value;  // nullptr: unset
    bool usable;
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }

class NotifyAddress : public testing::TestWithParam<AddressCase> {};

// Whatever the variable holds, it is gone from the environment afterwards;
// an unusable address means nobody to tell, and sending then succeeds at
// doing nothing.
TEST_P(NotifyAddress, IsTakenFromTheEnvironment)
{
    const AddressCase &c = GetParam();
    if (c.value != nullptr)
        setenv("NOTIFY_SOCKET", c.value, 1);
    else
        unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(take_notify_socket(), c.usable);
    EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr);
    if (!c.usable) {
        EXPECT_TRUE(notify_state("READY=1"));
    }
}

const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifyAddress,
    testing::Values(AddressCase{"Path", "/run/systemd/notify", true},
                    AddressCase{"Abstract", "@/org/freedesktop/systemd1/notify/1", true},
                    AddressCase{"Unset", nullptr, false},
                    AddressCase{"Empty", "", false},
                    AddressCase{"AtSignAlone", "@", false},
                    AddressCase{"Relative", "run/notify", false},
                    AddressCase{"LongerThanSunPath", too_long.c_str(), false}),
    [](const testing::TestParamInfo<AddressCase> &row) { return std::string(row.param.name); });

class NotifyTo : public testing::TestWithParam<bool> {};

// One datagram per message, to a path or an abstract name.
TEST_P(NotifyTo, SendsEachMessageAsOneDatagram)
{
    NotifyReceiver receiver(GetParam());
    setenv("NOTIFY_SOCKET", receiver.name().c_str(), 1);
    ASSERT_TRUE(take_notify_socket());
    notify_ready();
    EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=Serving; handlers alive: 0");
    notify_stopping(3);
    EXPECT_EQ(receiver.next(), "STOPPING=1\nSTATUS=Stopping; handlers to finish: 3");
}

INSTANTIATE_TEST_SUITE_P(Cases, NotifyTo, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &row) { return std::string(row.param ? "AbstractName" : "Path");
                         });

// The status goes only when the count changed and a second has passed
// since the last one, or at once when no handler is left, so that an idle
// server shows 0: the listener calls it every round.
TEST(NotifyStatus, GoesWhenTheCountChangedAtMostOnceASecondAndAtOnceWhenIdle)
{
    NotifyReceiver receiver(false);
    setenv("NOTIFY_SOCKET", receiver.name().c_str(), 1);
    ASSERT_TRUE(take_notify_socket());
    const long long t = 1000000;
    struct Step {
        unsigned alive;
        long long at;
        const char *sent;  // nullptr: nothing
    } steps[] = {
        {0, t, nullptr},  // as at the start: nothing new
        {5, t, "STATUS=Serving; handlers alive: 5"},
        {6, t + 1, nullptr},  // changed, but within the second
        {7, t + 999, nullptr},
        {7, t + 1000, "STATUS=Serving; handlers alive: 7"},
        {0, t + 1001, "STATUS=Serving; handlers alive: 0"},  // idle: at once
        {3, t + 1002, nullptr},                              // within the second again
        {0, t + 1003, nullptr},                              // 0 is what was last sent
        {3, t + 2000, nullptr},
        {3, t + 2001, "STATUS=Serving; handlers alive: 3"},
        {3, t + 5000, nullptr},  // seconds later, but unchanged
    };
    for (const Step &step : steps) {
        notify_handlers_alive_at(step.alive, step.at);
        EXPECT_EQ(receiver.next(step.sent != nullptr ? 10s : 50ms), step.sent != nullptr ? step.sent : "<none>")
            << step.alive << " handlers at +" << step.at - t << " ms";
    }
}

// Sending to a socket that nobody holds fails, and says so.
TEST(NotifyStatus, ReportsASendThatFails)
{
    setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
    ASSERT_TRUE(take_notify_socket());
    EXPECT_FALSE(notify_state("READY=1"));
}

// ---- the server ----

// The server started with NOTIFY_SOCKET in its environment (which the
// launch inherits), and the variable removed from the test's again.
ServerProcess server_told(const std::string &notify_socket, const std::vector<std::string> &options = {})
{
    setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
    Launch launch;
    ServerProcess server(options, launch);
    unsetenv("NOTIFY_SOCKET");
    return server;
}

// Every message comes from the process started, as systemd takes them only
// from the main process by default, though the listener, its child, knows
// what to say.
TEST(ServerNotifies, ReadyOnceListeningThenStatusAndStoppingAtAGracefulStop)
{
    NotifyReceiver receiver(false);
    ServerProcess server = server_told(receiver.name());
    EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=Serving; handlers alive: 0");
    EXPECT_EQ(receiver.sender(), server.pid());
    // A silent client holds one handler, so the count changes and the
    // graceful stop has one to wait for.
    Fd silent = connect_to(server.port);
    ASSERT_TRUE(silent.valid());
    EXPECT_EQ(receiver.next(), "STATUS=Serving; handlers alive: 1");
    EXPECT_EQ(receiver.sender(), server.pid());
    kill(server.pid(), SIGQUIT);
    EXPECT_EQ(receiver.next(), "STOPPING=1\nSTATUS=Stopping; handlers to finish: 1");
    EXPECT_EQ(receiver.sender(), server.pid());
    ASSERT_TRUE(send_all(silent.get(), "hello"));
    std::optional<int> status = server.process->wait_for(40s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end after its handler";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// A notify socket that nobody holds, or an address of no known form, costs
// the server nothing: it serves as ever.
TEST(ServerNotifies, ServesWhateverNotifySocketSays)
{
    for (const char *value : {"/nonexistent/notify", "not-an-address"}) {
        ServerProcess server = server_told(value);
        EXPECT_EQ(run_exchange(server.port, "hello"), exchanged) << value;
    }
}

}  // namespace
