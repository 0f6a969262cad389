// Guarded allocation: the only door to memory. Blocks are zero-filled, no
// block may exceed 65000 bytes, a request that cannot be met ends the run,
// and the lowest free memory seen after any request is kept for the final
// report.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t MAX_BLOCK_SIZE = 65000;

// Returns `size` zero bytes, or ends the process with status 1 (size 0, size
// above MAX_BLOCK_SIZE, or not enough memory left). The size is taken whole,
// so a computed size beyond the limit is reported as it is, never wrapped.
void* guarded_alloc(size_t size);

// A block of `count` zero values of type T (a table of row references is
// taken with guarded_alloc_rows below). The size is formed in size_t, so a
// count too large for one block reaches the allocator whole.
template <typename T>
T* guarded_array(size_t count) {
  return static_cast<T*>(guarded_alloc(count * sizeof(T)));
}

// A table of `entries` row pointers (a block whose entries point at blocks
// of their own). The block limit was set where such an entry took 4 bytes, so
// the limit and the failure report count 4 bytes an entry, while the block
// holds real pointers and the free memory counts the bytes it really takes.
// So a table of 16250 entries is refused as 65004 bytes, one of 16249 works.
inline constexpr size_t TABLE_ENTRY_SIZE = 4;
void** guarded_alloc_table(size_t entries);
template <typename Row>
Row** guarded_alloc_rows(size_t entries) {
  return reinterpret_cast<Row**>(guarded_alloc_table(entries));
}

// A block holding the first `length` bytes of `text` and a zero after them.
char* guarded_copy(const char* text, size_t length);

// Gives a block back; its bytes count as free again. Null is ignored.
void release_block(void* block);

// Bytes still available for allocation: the budget fixed at start minus the
// bytes held in blocks.
uint32_t free_memory();

// The budget: the smaller of 2147483647 and the memory the process may use
// (MemAvailable, RLIMIT_AS, RLIMIT_DATA), read once on first use.
uint32_t memory_budget();

// For tests: sets the budget (0 restores the measured one) and releases every
// block still held.
void set_memory_budget_for_testing(uint32_t budget);
void release_all_blocks();
size_t bytes_held();
