#include "handlers.h"

#include "listener_memory.h"

#include <sys/wait.h>

#include <cstdint>

namespace {

// A small open-addressing table from one 32-bit key to one 32-bit value,
// with linear probing and no tombstones. Key 0 marks a free slot: neither
// a handler's pid nor a peer's address is ever 0.
struct slot {
    std::uint32_t key;
    std::uint32_t value;
};

struct table {
    slot *slots;
    std::uint32_t mask;  // capacity - 1; the capacity is a power of two
    unsigned shift;      // 32 - log2(capacity)
};

std::uint32_t home_of(const table &t, std::uint32_t key)
{
    // Fibonacci hashing: consecutive pids and addresses spread out.
    return (key * 0x9E3779B1u) >> t.shift;
}

// The slot that holds key, or the free slot where it would go.
std::uint32_t find_slot(const table &t, std::uint32_t key)
{
    std::uint32_t i = home_of(t, key);
    while (t.slots[i].key != 0 && t.slots[i].key != key)
        i = (i + 1) & t.mask;
    return i;
}

// Frees slot i and moves later entries of its probe run back, so that a
// lookup never stops at a gap before its key.
void erase_slot(table &t, std::uint32_t i)
{
    std::uint32_t j = i;
    for (;;) {
        t.slots[i].key = 0;
        for (;;) {
            j = (j + 1) & t.mask;
            if (t.slots[j].key == 0)
                return;
            std::uint32_t k = home_of(t, t.slots[j].key);
            // The entry at j may move to i only if its home is not in (i, j].
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays)
                break;
        }
        t.slots[i] = t.slots[j];
        i = j;
    }
}

struct bookkeeping {
    unsigned max_total;
    unsigned max_per_source;
    unsigned alive;
    table by_pid;     // pid -> peer address, kept only with a source limit
    table by_source;  // peer address -> handlers alive
};

// Lives in listener-only memory, as everything that changes at each
// connection does.
bookkeeping *book = nullptr;

table make_table(slot *slots, unsigned log2_capacity)
{
    return table{slots, (1u << log2_capacity) - 1, 32 - log2_capacity};
}

}  // namespace

bool track_handlers(unsigned max_total, unsigned max_per_source)
{
    // Each table stays at most half full.
    unsigned log2_capacity = 4;
    while ((1u << log2_capacity) < 2 * max_total)
        ++log2_capacity;
    std::size_t table_bytes = max_per_source != 0 ? sizeof(slot) << log2_capacity : 0;
    auto *memory = static_cast<unsigned char *>(listener_only_pages(sizeof(bookkeeping) + 2 * table_bytes));
    if (memory == nullptr)
        return false;
    book = reinterpret_cast<bookkeeping *>(memory);
    book->max_total = max_total;
    book->max_per_source = max_per_source < max_total ? max_per_source : max_total;
    book->alive = 0;
    if (max_per_source != 0) {
        auto *slots = reinterpret_cast<slot *>(memory + sizeof(bookkeeping));
        book->by_pid = make_table(slots, log2_capacity);
        book->by_source = make_table(slots + (1u << log2_capacity), log2_capacity);
    }
    return true;
}

bool handlers_at_limit() { return book->alive >= book->max_total; }

unsigned handlers_of_source(in_addr_t peer)
{
    if (book->max_per_source == 0)
        return 0;
    const slot &s = book->by_source.slots[find_slot(book->by_source, peer)];
    return s.key == peer ? s.value : 0;
}

bool source_is_full(in_addr_t peer)
{
    return book->max_per_source != 0 && handlers_of_source(peer) >= book->max_per_source;
}

void handler_started(pid_t pid, in_addr_t peer)
{
    ++book->alive;
    if (book->max_per_source == 0)
        return;
    slot &by_pid = book->by_pid.slots[find_slot(book->by_pid, static_cast<std::uint32_t>(pid))];
    by_pid.key = static_cast<std::uint32_t>(pid);
    by_pid.value = peer;
    slot &by_source = book->by_source.slots[find_slot(book->by_source, peer)];
    by_source.key = peer;
    ++by_source.value;
}

void handler_ended(pid_t pid)
{
    if (book->max_per_source == 0) {
        if (book->alive > 0)
            --book->alive;
        return;
    }
    std::uint32_t i = find_slot(book->by_pid, static_cast<std::uint32_t>(pid));
    if (book->by_pid.slots[i].key == 0)
        return;  // not one of ours
    --book->alive;
    std::uint32_t peer = book->by_pid.slots[i].value;
    erase_slot(book->by_pid, i);
    std::uint32_t j = find_slot(book->by_source, peer);
    if (book->by_source.slots[j].key == peer && --book->by_source.slots[j].value == 0)
        erase_slot(book->by_source, j);
}

unsigned handlers_alive() { return book->alive; }
unsigned source_limit() { return book->max_per_source; }
unsigned total_limit() { return book->max_total; }

unsigned collect_ended_handlers()
{
    unsigned collected = 0;
    pid_t pid;
    // A handler killed by a signal frees its place like one that exits.
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        handler_ended(pid);
        ++collected;
    }
    return collected;
}
