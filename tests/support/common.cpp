/*
 * Splits a program's output into lines that can be counted, tells what each of a set of
 * connections showed first, and looks up the environment and the programs a test depends on. Both
 * counters split the text through the same function, so they agree on what a line is. The
 * connection watchers are layers: the one on plain descriptors does the polling, and the others
 * convert its arguments or its results. No state is kept between calls.
 */
#include "common.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace greeting_test {

// A final line feed adds no empty line, but blank lines inside the text stay: "a\n\nb\n" gives
// "a", "" and "b". An empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int count_lines(const std::string &text, const std::string &line)
{
    const auto lines = lines_of(text);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

bool is_progress_line(const std::string &line)
{
    const std::string tail = " child started";
    // The line must be longer than the tail, so at least one character is left for the number and
    // the subtraction cannot wrap. For "123 child started" digits becomes 3.
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::size_t digits = line.size() - tail.size();
    if (line[0] == '0')
        return false;
    for (std::size_t i = 0; i < digits; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return true;
}

int count_progress_lines(const std::string &text)
{
    const auto lines = lines_of(text);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), is_progress_line));
}

std::vector<Sight> first_sights(const std::vector<int> &fds, std::chrono::milliseconds deadline)
{
    std::vector<Sight> sights(fds.size(), Sight::nothing);
    // One end for all rounds, so that repeated wakeups cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Rebuilt each round from the connections still silent: one at its end of stream would
        // make poll return at once every time. which[k] leads back to the index in fds.
        std::vector<pollfd> polls;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (sights[i] == Sight::nothing) {
                polls.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (polls.empty() || left.count() <= 0)
            return sights;
        int r = poll(polls.data(), polls.size(), static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR)
            return sights;
        for (std::size_t k = 0; r > 0 && k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            char buffer[256];
            // Never blocks, even if poll's report proves stale; EAGAIN and EINTR leave the
            // connection undecided for the next round.
            ssize_t n = recv(polls[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                sights[which[k]] = Sight::data;
            else if (n == 0)
                sights[which[k]] = Sight::closed;
            else if (errno == ECONNRESET)
                sights[which[k]] = Sight::reset;
            else if (errno != EAGAIN && errno != EINTR)
                sights[which[k]] = Sight::failed;
        }
    }
}

std::vector<Sight> first_sights(const std::vector<Fd> &fds, std::chrono::milliseconds deadline)
{
    std::vector<int> numbers;
    for (const auto &fd : fds)
        numbers.push_back(fd.get());
    return first_sights(numbers, deadline);
}

std::vector<Seen> watch(const std::vector<Fd> &fds, std::chrono::milliseconds deadline)
{
    std::vector<Seen> seen;
    for (Sight sight : first_sights(fds, deadline))
        seen.push_back(sight == Sight::nothing ? Seen::nothing : sight == Sight::data ? Seen::data
                                                                                      : Seen::end);
    return seen;
}

bool under_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    // The system's directories come last, so PATH wins, and they still serve when PATH is unset.
    dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        std::string candidate = dir;
        candidate += "/";
        candidate += name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

}  // namespace greeting_test
