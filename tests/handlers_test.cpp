// The listener's bookkeeping of handler processes, driven directly: counts
// per source must follow every start and end, whatever their order, or a
// source would be locked out (or let through) for good.
#include "handlers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

namespace {

in_addr_t source(unsigned n) { return htonl(0x7f000000u + n); }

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
    // An end that was never started (or is reported twice) changes nothing.
    handler_ended(101);
    handler_ended(999);
    EXPECT_EQ(handlers_alive(), 3u);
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

TEST(Handlers, NoPerSourceLimitCountsOnlyTheTotal)
{
    ASSERT_TRUE(track_handlers(2, 0));
    handler_started(7, source(1));
    handler_started(8, source(1));
    EXPECT_FALSE(source_is_full(source(1)));
    EXPECT_TRUE(handlers_at_limit());
    handler_ended(7);
    EXPECT_FALSE(handlers_at_limit());
}

// Random starts and ends against a plain model: long probe runs, removals in
// the middle of them and wrap-around at the end of the table all occur.
TEST(Handlers, RandomStartsAndEndsMatchAModel)
{
    constexpr unsigned total = 512, per_source = 32;
    ASSERT_TRUE(track_handlers(total, per_source));
    std::mt19937 random(20261214);
    std::map<pid_t, in_addr_t> alive;
    std::map<in_addr_t, unsigned> per;
    pid_t next_pid = 2;
    for (int step = 0; step < 200000; ++step) {
        bool start = alive.empty() || (alive.size() < total && random() % 2 == 0);
        if (start) {
            in_addr_t peer = source(1 + static_cast<unsigned>(random() % 40));
            if (per[peer] >= per_source) {
                ASSERT_TRUE(source_is_full(peer)) << "step " << step;
                continue;
            }
            ASSERT_FALSE(source_is_full(peer)) << "step " << step;
            // Pids wrap and are reused once collected, as the system's do.
            next_pid = next_pid >= 32768 ? 2 : next_pid + 1;
            if (alive.count(next_pid))
                continue;
            handler_started(next_pid, peer);
            alive[next_pid] = peer;
            ++per[peer];
        } else {
            auto it = alive.begin();
            std::advance(it, static_cast<long>(random() % alive.size()));
            handler_ended(it->first);
            --per[it->second];
            alive.erase(it);
        }
        ASSERT_EQ(handlers_alive(), alive.size()) << "step " << step;
        ASSERT_EQ(handlers_at_limit(), alive.size() >= total);
    }
    for (const auto &[peer, count] : per)
        ASSERT_EQ(handlers_of_source(peer), count);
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
}

}  // namespace
