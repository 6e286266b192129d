// A fixed-size open-addressing table with linear probing, for the
// listener's bookkeeping. Every operation looks at no more slots than the
// table holds, so no lookup can loop for ever, whatever the table's state.
#ifndef GREETING_PROBE_TABLE_H
#define GREETING_PROBE_TABLE_H

#include <cstddef>
#include <cstdint>

// Key: copyable, with ==. Hash: a function object that turns a key into 64
// bits; the table takes the top bits of hash * golden ratio as the home slot.
// The slots live in memory that the caller provides (bytes_for), so that the
// listener can keep them in pages that handler processes do not share.
template <typename Key, typename Value, typename Hash>
class probe_table {
public:
    struct slot {
        Key key;
        Value value;
        bool used;
    };

    // A table has at least two slots: with one, the home slot would be the
    // hash shifted right by all its 64 bits, which C++ leaves undefined.
    static constexpr unsigned min_log2_capacity = 1;

    // The memory that a table of 2^log2_capacity slots (at least two) needs.
    static std::size_t bytes_for(unsigned log2_capacity)
    {
        return sizeof(slot) << at_least_min(log2_capacity);
    }

    probe_table() = default;

    // A table over memory of bytes_for(log2_capacity) bytes, emptied here; a
    // log2_capacity below min_log2_capacity counts as that minimum.
    probe_table(void *memory, unsigned log2_capacity)
        : slots_(static_cast<slot *>(memory)),
          capacity_(std::uint32_t{1} << at_least_min(log2_capacity)),
          shift_(64 - at_least_min(log2_capacity))
    {
        clear();
    }

    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t size() const { return size_; }

    // The value stored for key, or nullptr.
    Value *find(const Key &key)
    {
        std::uint32_t i = 0;
        return locate(key, &i) ? &slots_[i].value : nullptr;
    }

    // The value stored for key; a new entry starts from initial. nullptr
    // only when key is new and every slot is taken.
    Value *find_or_insert(const Key &key, const Value &initial)
    {
        std::uint32_t i = 0;
        if (locate(key, &i))
            return &slots_[i].value;
        if (size_ == capacity_)
            return nullptr;
        // locate stopped at the first free slot of key's probe run.
        slots_[i] = slot{key, initial, true};
        ++size_;
        return &slots_[i].value;
    }

    // Removes key's entry; false when there is none.
    bool erase(const Key &key)
    {
        std::uint32_t i = 0;
        if (!locate(key, &i))
            return false;
        erase_slot(i);
        return true;
    }

    void clear()
    {
        for (std::uint32_t i = 0; i < capacity_; ++i)
            slots_[i] = slot{};
        size_ = 0;
    }

    // Calls f(key, value) for every entry.
    template <typename F>
    void for_each(F f) const
    {
        for (std::uint32_t i = 0; i < capacity_; ++i)
            if (slots_[i].used)
                f(slots_[i].key, slots_[i].value);
    }

    // The slot where key's probe run starts (for tests that force
    // collisions).
    std::uint32_t home_of(const Key &key) const
    {
        return static_cast<std::uint32_t>((Hash{}(key)*0x9E3779B97F4A7C15u) >> shift_);
    }

private:
    static constexpr unsigned at_least_min(unsigned log2_capacity)
    {
        return log2_capacity < min_log2_capacity ? min_log2_capacity : log2_capacity;
    }

    std::uint32_t next(std::uint32_t i) const { return (i + 1) & (capacity_ - 1); }

    // True with *at on key's slot; false with *at on the first free slot of
    // its probe run, or on its home when there is no free slot at all.
    bool locate(const Key &key, std::uint32_t *at) const
    {
        std::uint32_t i = home_of(key);
        *at = i;
        for (std::uint32_t probes = 0; probes < capacity_; ++probes, i = next(i)) {
            if (!slots_[i].used) {
                *at = i;
                return false;
            }
            if (slots_[i].key == key) {
                *at = i;
                return true;
            }
        }
        return false;
    }

    // Frees slot i, then moves later entries of its probe run back into the
    // gap, so that no lookup stops at a gap before its key. The freed slot
    // is cleared whole: nothing of the old entry is left for the next one.
    void erase_slot(std::uint32_t i)
    {
        std::uint32_t j = i;
        for (std::uint32_t probes = 1; probes < capacity_; ++probes) {
            j = next(j);
            if (!slots_[j].used)
                break;
            std::uint32_t k = home_of(slots_[j].key);
            // The entry at j stays unless its home lies outside (i, j].
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays)
                continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = slot{};
        --size_;
    }

    slot *slots_ = nullptr;
    std::uint32_t capacity_ = 0;
    unsigned shift_ = 64;
    std::uint32_t size_ = 0;
};

#endif
