// Guarded allocation. Every block carries a small header that links it into
// one list of live blocks (so the held byte count is exact and blocks stay
// reachable for leak checkers) and remembers its size.
#include "base/alloc.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ending.h"
#include "base/run_state.h"

namespace {

struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
};

BlockHeader* live_blocks = nullptr;
size_t held = 0;
uint32_t budget = 0;
bool budget_known = false;

uint64_t mem_available_bytes() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return UINT64_MAX;
  char line[256];
  uint64_t result = UINT64_MAX;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      result = static_cast<uint64_t>(kb) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return result;
}

uint64_t limit_bytes(int resource) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<uint64_t>(rl.rlim_cur);
}

uint32_t measure_budget() {
  uint64_t b = 2147483647u;
  uint64_t avail = mem_available_bytes();
  if (avail < b) b = avail;
  uint64_t as = limit_bytes(RLIMIT_AS);
  if (as < b) b = as;
  uint64_t data = limit_bytes(RLIMIT_DATA);
  if (data < b) b = data;
  return static_cast<uint32_t>(b);
}

void note_free_memory(uint32_t free_now) {
  // The low-water mark is a signed 32-bit figure; the budget never exceeds
  // 2147483647, so the conversion is exact.
  int32_t figure = static_cast<int32_t>(free_now);
  if (run.lowest_free_memory >= figure) run.lowest_free_memory = figure;
}

[[noreturn]] void refuse(size_t size, bool report_free, uint32_t free_now) {
  char text[160];
  if (report_free) {
    std::snprintf(text, sizeof text, "\n\nSorry, only %lu bytes left in RAM.",
                  static_cast<unsigned long>(free_now));
    print_to_stdout(text);
  }
  std::snprintf(text, sizeof text, "\nAttempt to allocate %zu bytes failed.\n\nExiting to DOS..\n", size);
  print_to_stdout(text);
  restore_screen_and_exit(1);
}

}  // namespace

uint32_t memory_budget() {
  if (!budget_known) {
    budget = measure_budget();
    budget_known = true;
  }
  return budget;
}

uint32_t free_memory() {
  uint32_t b = memory_budget();
  return held >= b ? 0u : static_cast<uint32_t>(b - held);
}

size_t bytes_held() { return held; }

namespace {

// `size` is what the limit and the reports see; `real_size` is what the block
// takes (the same but for pointer tables).
void* allocate_block(size_t size, size_t real_size) {
  if (size == 0 || size > MAX_BLOCK_SIZE) refuse(size, false, 0);

  void* raw = nullptr;
  if (real_size <= free_memory()) raw = std::malloc(sizeof(BlockHeader) + real_size);
  if (raw) held += real_size;
  uint32_t free_now = free_memory();
  note_free_memory(free_now);
  if (!raw) refuse(size, true, free_now);
  size = real_size;

  auto* header = static_cast<BlockHeader*>(raw);
  header->prev = nullptr;
  header->next = live_blocks;
  header->size = size;
  if (live_blocks) live_blocks->prev = header;
  live_blocks = header;
  void* block = header + 1;
  std::memset(block, 0, size);
  return block;
}

}  // namespace

void* guarded_alloc(size_t size) { return allocate_block(size, size); }

void** guarded_alloc_table(size_t entries) {
  // Sizes beyond any block are reported whole, never wrapped.
  size_t charged = entries > SIZE_MAX / sizeof(void*) ? SIZE_MAX : entries * TABLE_ENTRY_SIZE;
  size_t real = entries > SIZE_MAX / sizeof(void*) ? SIZE_MAX : entries * sizeof(void*);
  return static_cast<void**>(allocate_block(charged, real));
}

void release_block(void* block) {
  if (!block) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->prev) header->prev->next = header->next;
  else live_blocks = header->next;
  if (header->next) header->next->prev = header->prev;
  held -= header->size;
  std::free(header);
}

void set_memory_budget_for_testing(uint32_t b) {
  if (b == 0) {
    budget_known = false;
  } else {
    budget = b;
    budget_known = true;
  }
}

void release_all_blocks() {
  while (live_blocks) release_block(live_blocks + 1);
}

char* guarded_copy(const char* text, size_t length) {
  char* copy = static_cast<char*>(guarded_alloc(length + 1));
  std::memcpy(copy, text, length);
  return copy;
}
