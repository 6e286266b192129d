// The listener's bookkeeping of handler processes, driven directly: counts
// per source must follow every start and end, whatever their order, or a
// source would be locked out (or let through) for good. The table under it
// is checked against a plain map with keys forced into the same probe runs.
#include "handlers.h"
#include "probe_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

source_key source(unsigned n) { return ipv4_source(htonl(0x7f000000u + n)); }

// ---- the table alone ----

// Hashes that crowd keys into few home slots, so that long probe runs,
// wrap-around and the backward shift of an erase happen all the time.
struct crowding_hash {
    std::uint64_t operator()(std::uint32_t key) const { return key % 3; }
};
struct identity_hash {
    std::uint64_t operator()(std::uint32_t key) const { return key; }
};

template <typename Hash>
void run_table_against_a_map(unsigned log2_capacity, std::uint32_t key_range, unsigned seed)
{
    using table = probe_table<std::uint32_t, std::uint32_t, Hash>;
    std::vector<unsigned char> memory(table::bytes_for(log2_capacity));
    table t(memory.data(), log2_capacity);
    std::map<std::uint32_t, std::uint32_t> model;
    std::mt19937 random(seed);
    for (int step = 0; step < 20000; ++step) {
        auto key = static_cast<std::uint32_t>(1 + random() % key_range);
        switch (random() % 3) {
        case 0: {
            std::uint32_t *v = t.find_or_insert(key, 0);
            bool room = model.count(key) != 0 || model.size() < t.capacity();
            ASSERT_EQ(v != nullptr, room) << "seed " << seed << " step " << step;
            if (v != nullptr) {
                ++*v;
                ++model[key];
            }
            break;
        }
        case 1:
            ASSERT_EQ(t.erase(key), model.erase(key) == 1) << "seed " << seed << " step " << step;
            break;
        default:
            break;
        }
        ASSERT_EQ(t.size(), model.size()) << "seed " << seed << " step " << step;
        // Every key of the range, present or not, including those erased.
        for (std::uint32_t k = 1; k <= key_range; ++k) {
            const std::uint32_t *v = t.find(k);
            auto it = model.find(k);
            ASSERT_EQ(v != nullptr, it != model.end()) << "seed " << seed << " step " << step << " key " << k;
            if (v != nullptr) {
                ASSERT_EQ(*v, it->second) << "seed " << seed << " step " << step << " key " << k;
            }
        }
    }
}

TEST(ProbeTable, MatchesAMapWithKeysCrowdedIntoThreeHomes)
{
    for (unsigned seed : {1u, 2u, 3u, 20261214u})
        run_table_against_a_map<crowding_hash>(4, 40, seed);
}

TEST(ProbeTable, MatchesAMapWhenFullAndWhenKeysOutnumberSlots)
{
    for (unsigned seed : {5u, 6u, 7u}) {
        run_table_against_a_map<identity_hash>(3, 12, seed);
        run_table_against_a_map<crowding_hash>(3, 9, seed);
    }
}

// A new entry in a slot that an erase left starts from its own value, not
// from what the last occupant left there.
TEST(ProbeTable, AnEraseLeavesNothingForTheNextEntry)
{
    using table = probe_table<std::uint32_t, std::uint32_t, crowding_hash>;
    std::vector<unsigned char> memory(table::bytes_for(4));
    table t(memory.data(), 4);
    *t.find_or_insert(3, 0) = 1;   // home 0
    *t.find_or_insert(6, 0) = 32;  // home 0, one slot on
    t.erase(3);                    // 6 moves back into the first slot
    t.erase(6);
    EXPECT_EQ(*t.find_or_insert(9, 0), 0u);
    EXPECT_EQ(t.size(), 1u);
}

// Asked for one slot, a table gets two: with one, the home slot would come
// from a shift by all 64 bits of the hash (undefined; on x86 a shift by 0,
// far outside the table). Both slots are usable, the third key is refused.
TEST(ProbeTable, OneSlotAskedForGivesTwo)
{
    using table = probe_table<std::uint32_t, std::uint32_t, identity_hash>;
    std::vector<unsigned char> memory(table::bytes_for(0));
    ASSERT_EQ(memory.size(), table::bytes_for(1));
    table t(memory.data(), 0);
    EXPECT_EQ(t.capacity(), 2u);
    for (std::uint32_t key : {7u, 0xfffffff0u, 12345u})
        EXPECT_LT(t.home_of(key), 2u) << "key " << key;
    ASSERT_NE(t.find_or_insert(7, 1), nullptr);
    ASSERT_NE(t.find_or_insert(0xfffffff0u, 2), nullptr);
    EXPECT_EQ(t.find_or_insert(3, 3), nullptr);
    EXPECT_EQ(*t.find(7), 1u);
    EXPECT_EQ(*t.find(0xfffffff0u), 2u);
    EXPECT_TRUE(t.erase(7));
    EXPECT_EQ(t.find(7), nullptr);
    EXPECT_EQ(*t.find(0xfffffff0u), 2u);
    for (unsigned seed : {11u, 12u})
        run_table_against_a_map<crowding_hash>(0, 5, seed);
}

// ---- the bookkeeping ----

TEST(Handlers, LimitsFollowStartsAndEnds)
{
    ASSERT_TRUE(track_handlers(4, 2));
    EXPECT_FALSE(handlers_at_limit());
    handler_started(100, source(2));
    EXPECT_FALSE(source_is_full(source(2)));
    handler_started(101, source(2));
    EXPECT_TRUE(source_is_full(source(2)));
    EXPECT_FALSE(source_is_full(source(3)));
    handler_started(102, source(3));
    handler_started(103, source(4));
    EXPECT_TRUE(handlers_at_limit());

    handler_ended(101);
    EXPECT_FALSE(handlers_at_limit());
    EXPECT_FALSE(source_is_full(source(2)));
    EXPECT_EQ(handlers_of_source(source(2)), 1u);
    EXPECT_EQ(bookkeeping_repairs(), 0u);
}

TEST(Handlers, PerSourceLimitAboveTotalActsAsTotal)
{
    ASSERT_TRUE(track_handlers(3, 100));
    EXPECT_EQ(source_limit(), 3u);
    for (pid_t pid = 1; pid <= 3; ++pid)
        handler_started(pid, source(9));
    EXPECT_TRUE(source_is_full(source(9)));
    EXPECT_TRUE(handlers_at_limit());
}

// The end of a process that this listener did not start (a child that it
// inherited across exec), or an end reported twice, frees no place, with or
// without a per-source limit.
TEST(Handlers, EndsOfProcessesNotStartedHereChangeNothing)
{
    for (unsigned per_source : {0u, 1u}) {
        ASSERT_TRUE(track_handlers(2, per_source));
        handler_started(7, source(1));
        handler_started(8, source(2));
        EXPECT_TRUE(handlers_at_limit());
        handler_ended(999);
        handler_ended(7);
        handler_ended(7);
        EXPECT_EQ(handlers_alive(), 1u) << "-s " << per_source;
        EXPECT_FALSE(handlers_at_limit());
        EXPECT_FALSE(source_is_full(source(1)));
        EXPECT_EQ(bookkeeping_repairs(), 0u);
    }
}

// The smallest table (-c 8: 16 slots), addresses chosen so that groups of
// them share a home slot in it, and starts and ends in random order: every
// address's count, also those back at zero, matches a plain map, and the
// per-source table never holds more entries than handlers alive.
TEST(Handlers, RandomStartsAndEndsOfCollidingSourcesMatchAModel)
{
    constexpr unsigned total = 8, per_source = 3;
    using probe = probe_table<source_key, std::uint32_t, source_hash>;
    std::vector<unsigned char> scratch(probe::bytes_for(4));
    probe homes(scratch.data(), 4);
    // Eight addresses each for three home slots.
    std::map<std::uint32_t, std::vector<source_key>> by_home;
    for (unsigned n = 1; n < 100000; ++n) {
        std::uint32_t home = homes.home_of(source(n));
        if (home < 3 && by_home[home].size() < 8)
            by_home[home].push_back(source(n));
    }
    std::vector<source_key> sources;
    for (auto &[home, keys] : by_home)
        sources.insert(sources.end(), keys.begin(), keys.end());
    ASSERT_EQ(sources.size(), 24u);

    for (unsigned seed : {11u, 12u, 13u, 14u, 20261214u}) {
        ASSERT_TRUE(track_handlers(total, per_source));
        std::mt19937 random(seed);
        std::map<pid_t, std::size_t> alive;  // pid -> index into sources
        std::vector<unsigned> per(sources.size(), 0);
        pid_t next_pid = 2;
        for (int step = 0; step < 50000; ++step) {
            bool start = alive.empty() || (alive.size() < total && random() % 2 == 0);
            if (start) {
                std::size_t s = random() % sources.size();
                ASSERT_EQ(source_is_full(sources[s]), per[s] >= per_source) << "seed " << seed << " step " << step;
                if (per[s] >= per_source)
                    continue;
                // Pids wrap and are reused once collected, as the system's do.
                next_pid = next_pid >= 64 ? 2 : next_pid + 1;
                if (alive.count(next_pid) != 0)
                    continue;
                handler_started(next_pid, sources[s]);
                alive[next_pid] = s;
                ++per[s];
            } else {
                auto it = alive.begin();
                std::advance(it, static_cast<long>(random() % alive.size()));
                handler_ended(it->first);
                --per[it->second];
                alive.erase(it);
            }
            ASSERT_EQ(handlers_alive(), alive.size()) << "seed " << seed << " step " << step;
            ASSERT_EQ(handlers_at_limit(), alive.size() >= total);
            for (std::size_t s = 0; s < sources.size(); ++s)
                ASSERT_EQ(handlers_of_source(sources[s]), per[s])
                    << "seed " << seed << " step " << step << " source " << s;
        }
        EXPECT_EQ(bookkeeping_repairs(), 0u) << "seed " << seed;
    }
}

// Ends reported by a first process that collects the handlers (reaper.h)
// come late: it has collected a handler, so the system may give its pid to
// the next handler, before the listener reads the end. So handlers also
// say when they have served, and then count no more for their source.
// Starts, notices, ends (the collection; a handler may end without its
// notice, killed), writes of the ends into the pipe and reads of the pipes
// in random order, over few pids so that a pid comes again while the end
// or the notice of its former process is still on its way: the listener
// never counts fewer handlers alive than there are, nor for a source fewer
// than it has unserved, nor more than those not yet read; and once every
// end and notice has been read, every count is exact.
TEST(Handlers, EndsReportedLateThroughAPipeMatchAModel)
{
    constexpr unsigned total = 12, per_source = 4, sources = 6;
    constexpr pid_t lowest_pid = 2, highest_pid = 24;
    // The ends on their way at once: within what the listener keeps track of.
    constexpr std::size_t most_on_the_way = 16;
    for (unsigned seed : {1u, 2u, 3u, 4u, 20270102u}) {
        int ends[2], notices[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(notices, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_TRUE(track_handlers(total, per_source));
        take_reported_ends(ends[0]);
        take_served_notices(notices[0]);
        std::mt19937 random(seed);
        std::map<pid_t, unsigned> running;                 // not yet collected: pid -> source
        std::set<pid_t> served;                            // of those, the ones that said so
        std::deque<std::pair<pid_t, unsigned>> collected;  // collected, end not yet written
        std::deque<std::pair<pid_t, unsigned>> written;    // written, not yet read
        std::vector<unsigned> running_per(sources, 0);     // running and not served
        std::vector<unsigned> on_the_way_per(sources, 0);  // served, or ended, and not yet read
        bool notices_unread = false;
        auto on_the_way = [&] { return collected.size() + written.size(); };
        for (int step = 0; step < 20000; ++step) {
            const auto what = static_cast<unsigned>(random() % 5);
            if (what == 0 && running.size() < total) {
                const auto s = static_cast<unsigned>(random() % sources);
                if (source_is_full(source(s)))
                    continue;
                // A pid that no running process has: perhaps that of one
                // whose end is still on its way.
                const pid_t pid = lowest_pid + static_cast<pid_t>(random() % (highest_pid - lowest_pid + 1));
                if (running.count(pid) != 0)
                    continue;
                handler_started(pid, source(s));
                running[pid] = s;
                ++running_per[s];
            } else if (what == 1 && !running.empty() && on_the_way() < most_on_the_way) {
                auto it = running.begin();
                std::advance(it, static_cast<long>(random() % running.size()));
                collected.emplace_back(*it);
                if (served.erase(it->first) == 0) {
                    --running_per[it->second];
                    ++on_the_way_per[it->second];
                }
                running.erase(it);
            } else if (what == 2 && !collected.empty()) {
                const auto pid = static_cast<std::uint32_t>(collected.front().first);
                ASSERT_EQ(write(ends[1], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
                written.push_back(collected.front());
                collected.pop_front();
            } else if (what == 3) {
                collect_ended_handlers();
                written.clear();
                notices_unread = false;
                std::fill(on_the_way_per.begin(), on_the_way_per.end(), 0);
                for (const auto &[pid, s] : collected)
                    ++on_the_way_per[s];
            } else if (what == 4 && !running.empty()) {
                auto it = running.begin();
                std::advance(it, static_cast<long>(random() % running.size()));
                if (served.insert(it->first).second) {
                    const auto pid = static_cast<std::uint32_t>(it->first);
                    ASSERT_EQ(write(notices[1], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
                    --running_per[it->second];
                    ++on_the_way_per[it->second];
                    notices_unread = true;
                }
            }
            ASSERT_GE(handlers_alive(), running.size()) << "seed " << seed << " step " << step;
            ASSERT_LE(handlers_alive(), running.size() + on_the_way()) << "seed " << seed << " step " << step;
            for (unsigned s = 0; s < sources; ++s) {
                ASSERT_GE(handlers_of_source(source(s)), running_per[s]) << "seed " << seed << " step " << step;
                ASSERT_LE(handlers_of_source(source(s)), running_per[s] + on_the_way_per[s])
                    << "seed " << seed << " step " << step;
            }
            if (on_the_way() == 0 && !notices_unread) {
                ASSERT_EQ(handlers_alive(), running.size()) << "seed " << seed << " step " << step;
                for (unsigned s = 0; s < sources; ++s)
                    ASSERT_EQ(handlers_of_source(source(s)), running_per[s]) << "seed " << seed << " step " << step;
            }
        }
        EXPECT_EQ(bookkeeping_repairs(), 0u) << "seed " << seed;
        for (int fd : {ends[0], ends[1], notices[0], notices[1]})
            close(fd);
    }
}

// Bookkeeping that disagrees with the handlers alive is recounted, reported
// once, and the limits then follow the truth again.
TEST(Handlers, BookkeepingOutOfStepIsRepairedAndReportedOnce)
{
    ASSERT_TRUE(track_handlers(4, 2));
    testing::internal::CaptureStderr();
    handler_started(50, source(1));
    handler_started(51, source(1));
    // Pid 50 again, without its end: that end was missed.
    handler_started(50, source(2));
    handler_started(51, source(2));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bookkeeping_repairs(), 2u);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE(report.find("server: handler bookkeeping out of step"), std::string::npos) << report;
    EXPECT_EQ(handlers_alive(), 2u);
    EXPECT_EQ(handlers_of_source(source(1)), 0u);
    EXPECT_EQ(handlers_of_source(source(2)), 2u);

    // Recorded as alive, but this process has no child at all.
    testing::internal::CaptureStderr();
    collect_ended_handlers();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(handlers_alive(), 0u);
    EXPECT_FALSE(source_is_full(source(2)));
}

// Real children: those that exit and those killed by a signal are collected
// alike, and each frees its place.
TEST(Handlers, CollectsChildrenThatExitOrAreKilled)
{
    ASSERT_TRUE(track_handlers(8, 2));
    pid_t quick = fork();
    if (quick == 0)
        _exit(255);
    pid_t killed = fork();
    if (killed == 0) {
        pause();
        _exit(0);
    }
    handler_started(quick, source(5));
    handler_started(killed, source(5));
    EXPECT_TRUE(source_is_full(source(5)));
    kill(killed, SIGKILL);
    unsigned collected = 0;
    for (int i = 0; i < 1000 && collected < 2; ++i) {
        collected += collect_ended_handlers();
        usleep(10000);
    }
    EXPECT_EQ(collected, 2u);
    EXPECT_EQ(handlers_alive(), 0u);
    EXPECT_FALSE(source_is_full(source(5)));
    EXPECT_EQ(bookkeeping_repairs(), 0u);
}

}  // namespace
