// A program that fails as mirvak fails (its message, exit status 1) and then commits the fault its
// argument names, for the sanitizer build's check of the end-to-end helpers: the fault comes after the
// message, where a test that asserts only the message and the status would pass over it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Kept out of the optimiser's reach so that each fault happens as written.
volatile int sink = 0;
void* volatile kept = nullptr;

// Allocated in a frame of its own, so that no stale copy of the address is left on main's stack.
[[gnu::noinline]] void drop_a_block() {
  kept = std::malloc(64);
  std::memset(kept, 1, 64);
  kept = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc > 1 ? argv[1] : "";
  std::fputs("error: the expected message\n", stderr);
  std::fflush(stderr);
  if (fault == "use-after-free") {
    int* block = static_cast<int*>(std::malloc(4 * sizeof(int)));
    block[0] = 1;
    std::free(block);
    sink = block[0];
  } else if (fault == "undefined") {
    volatile int largest = 2147483647;
    sink = largest + 1;
  } else if (fault == "leak") {
    drop_a_block();
  } else if (fault != "none") {
    std::fputs("usage: mirvak-sanitizer-fault use-after-free|undefined|leak|none\n", stderr);
    return 2;
  }
  return 1;
}
