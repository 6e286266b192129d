#include "handlers.h"

#include "page_economy.h"
#include "probe_table.h"
#include "report.h"
#include "signals.h"

#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

struct pid_hash {
    std::uint64_t operator()(std::uint32_t pid) const { return pid; }
};

// Every handler that this listener started and has not yet collected, with
// its source; and for each source with handlers alive, their number. The
// first is the truth: the number alive is its size, and the second can
// always be recounted from it.
// A handler alive: its source, and whether it has said that its connection
// is served (then it no longer counts for its source).
struct handler_record {
    source_key source;
    bool served;
};
using pid_table = probe_table<std::uint32_t, handler_record, pid_hash>;
using source_table = probe_table<source_key, std::uint32_t, source_hash>;

// The most pids taken from the reaper's pipe in one read, and the most
// handlers whose pid came again before the end of its former process.
constexpr unsigned ends_per_read = 256;
constexpr unsigned most_late_ends = 16;

struct bookkeeping {
    unsigned max_total;
    unsigned max_per_source;
    unsigned repairs;
    pid_table by_pid;
    source_table by_source;  // used only with a per-source limit
    // With a reaper (reaper.h): where its reports come from, and the pids
    // whose next report is the end of a process already counted as ended.
    int reported_ends = -1;
    int served_notices = -1;  // where handlers say that they have served
    unsigned late_count = 0;
    std::uint32_t late_ends[most_late_ends];
    std::uint32_t read_ends[ends_per_read];
};

// Lives in listener-only memory, as everything that changes at each
// connection does.
bookkeeping *book = nullptr;

// Counts one more handler for the source. There is always room: the table
// has no more entries than handlers alive, and room for twice as many.
void count_one_more(const source_key &source)
{
    std::uint32_t *count = book->by_source.find_or_insert(source, 0);
    if (count != nullptr)
        ++*count;
}

// Recounts the handlers of each source from the table of handlers alive,
// after the two were found to disagree. Looks at each slot once.
void recount_sources(const char *what)
{
    if (book->repairs++ == 0)
        report("handler bookkeeping out of step (%s); recounted from the handlers alive", what);
    book->by_source.clear();
    if (book->max_per_source == 0)
        return;
    book->by_pid.for_each([](std::uint32_t, const handler_record &record) {
        if (!record.served)
            count_one_more(record.source);
    });
}

}  // namespace

bool track_handlers(unsigned max_total, unsigned max_per_source)
{
    // Each table stays at most half full: no more entries than handlers
    // alive, and never more than max_total of those.
    unsigned log2_capacity = 4;
    while ((1u << log2_capacity) < 2 * max_total)
        ++log2_capacity;
    std::size_t pid_bytes = pid_table::bytes_for(log2_capacity);
    std::size_t source_bytes = source_table::bytes_for(log2_capacity);
    auto *memory = static_cast<unsigned char *>(
        listener_only_pages(sizeof(bookkeeping) + pid_bytes + source_bytes));
    if (memory == nullptr)
        return false;
    book = new (memory) bookkeeping{};
    book->max_total = max_total;
    book->max_per_source = max_per_source < max_total ? max_per_source : max_total;
    book->by_pid = pid_table(memory + sizeof(bookkeeping), log2_capacity);
    book->by_source = source_table(memory + sizeof(bookkeeping) + pid_bytes, log2_capacity);
    return true;
}

bool handlers_at_limit() { return book->by_pid.size() >= book->max_total; }

unsigned handlers_of_source(const source_key &source)
{
    if (book->max_per_source == 0)
        return 0;
    const std::uint32_t *count = book->by_source.find(source);
    return count != nullptr ? *count : 0;
}

bool source_is_full(const source_key &source)
{
    return book->max_per_source != 0 && handlers_of_source(source) >= book->max_per_source;
}

void handler_started(pid_t pid, const source_key &source)
{
    auto key = static_cast<std::uint32_t>(pid);
    // The system gives a pid again only once its process has been
    // collected. Collected by the reaper, its end may not be read yet: it
    // is counted now, and its report, when it comes, passed over.
    if (book->reported_ends >= 0 && book->by_pid.find(key) != nullptr) {
        collect_ended_handlers();
        if (book->by_pid.find(key) != nullptr && book->late_count < most_late_ends) {
            handler_ended(pid);
            book->late_ends[book->late_count++] = key;
        }
    }
    // Otherwise a pid still recorded belongs to a handler whose end was
    // missed.
    if (book->by_pid.find(key) != nullptr) {
        handler_ended(pid);
        recount_sources("a new handler has the pid of one recorded as alive");
    }
    handler_record *recorded = book->by_pid.find_or_insert(key, handler_record{source, false});
    if (recorded == nullptr) {
        // Only a table that has lost its ends fills up: start afresh, so
        // that the limits still follow the handlers started from now on.
        book->by_pid.clear();
        recount_sources("no room for a new handler");
        book->by_pid.find_or_insert(key, handler_record{source, false});
    }
    if (book->max_per_source != 0)
        count_one_more(source);
}

namespace {

// The handler no longer counts for its source.
void release_source_place(const source_key &source)
{
    if (book->max_per_source == 0)
        return;
    std::uint32_t *count = book->by_source.find(source);
    if (count == nullptr || *count == 0) {
        recount_sources("an ended handler's source had no handlers");
        return;
    }
    if (--*count == 0)
        book->by_source.erase(source);
}

}  // namespace

void handler_served(pid_t pid)
{
    handler_record *recorded = book->by_pid.find(static_cast<std::uint32_t>(pid));
    if (recorded == nullptr || recorded->served)
        return;
    recorded->served = true;
    release_source_place(recorded->source);
}

void handler_ended(pid_t pid)
{
    auto key = static_cast<std::uint32_t>(pid);
    const handler_record *recorded = book->by_pid.find(key);
    if (recorded == nullptr)
        return;  // not one of ours
    handler_record record = *recorded;
    book->by_pid.erase(key);
    if (!record.served)
        release_source_place(record.source);
}

unsigned handlers_alive() { return book->by_pid.size(); }
unsigned source_limit() { return book->max_per_source; }
unsigned total_limit() { return book->max_total; }
unsigned bookkeeping_repairs() { return book->repairs; }

namespace {

// A reported end: the end of the process last started with this pid,
// unless that pid's former process was counted as ended when it came
// again.
void reported_end(std::uint32_t pid)
{
    for (unsigned i = 0; i < book->late_count; ++i) {
        if (book->late_ends[i] == pid) {
            book->late_ends[i] = book->late_ends[--book->late_count];
            return;
        }
    }
    handler_ended(static_cast<pid_t>(pid));
}

// Reads what fd holds, without waiting, in pids of 32 bits, and gives each
// to record; a short read has taken them all, each having been written
// whole. Returns how many came.
unsigned read_pids(int fd, void (*record)(std::uint32_t pid))
{
    unsigned taken = 0;
    for (;;) {
        long n = system_call_leaving_errno(SYS_read, fd, reinterpret_cast<long>(book->read_ends),
                                           sizeof book->read_ends);
        if (n <= 0)
            return taken;  // none waiting (or the writers gone)
        auto count = static_cast<unsigned>(static_cast<std::size_t>(n) / sizeof book->read_ends[0]);
        for (unsigned i = 0; i < count; ++i)
            record(book->read_ends[i]);
        taken += count;
        if (count < ends_per_read)
            return taken;
    }
}

void served_notice(std::uint32_t pid) { handler_served(static_cast<pid_t>(pid)); }

// Set while the reports are read: an end came of a handler whose notice
// that it had served had not been read yet.
bool unserved_end = false;

void reported_end_noting_unserved(std::uint32_t pid)
{
    const handler_record *recorded = book->by_pid.find(pid);
    if (recorded != nullptr && !recorded->served)
        unserved_end = true;
    reported_end(pid);
}

void read_served_notices()
{
    if (book->served_notices >= 0)
        read_pids(book->served_notices, served_notice);
}

// The notices first: each was written before its handler ended, so before
// the end's report. One written after the first look but before a report
// that has just been read is taken by the second look, before any new
// handler can have that pid: a notice never lands on the wrong process.
unsigned collect_reported_ends()
{
    read_served_notices();
    unserved_end = false;
    unsigned collected = read_pids(book->reported_ends, reported_end_noting_unserved);
    if (unserved_end)
        read_served_notices();
    return collected;
}

}  // namespace

void take_reported_ends(int fd) { book->reported_ends = fd; }

void take_served_notices(int fd) { book->served_notices = fd; }

unsigned collect_ended_handlers()
{
    if (book->reported_ends >= 0)
        return collect_reported_ends();
    unsigned collected = 0;
    pid_t pid;
    // A handler killed by a signal frees its place like one that exits.
    // Each round collects one process, so the loop ends once none is left.
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        handler_ended(pid);
        ++collected;
    }
    // With no child left at all, no handler is alive, whatever the tables say.
    if (pid == -1 && errno == ECHILD && book->by_pid.size() != 0) {
        book->by_pid.clear();
        recount_sources("handlers recorded as alive after the last one ended");
    }
    return collected;
}

unsigned collect_signalled_handler_ends() { return take_handler_end_signal() ? collect_ended_handlers() : 0; }

bool source_is_full_now(const source_key &source)
{
    if (!source_is_full(source))
        return false;
    // Notices come without a signal: looked for whenever a source is full.
    read_served_notices();
    return source_is_full(source) && (collect_signalled_handler_ends() == 0 || source_is_full(source));
}

bool collect_one_ended_handler()
{
    if (book->reported_ends >= 0)
        return false;
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid <= 0)
        return false;
    handler_ended(pid);
    return true;
}
