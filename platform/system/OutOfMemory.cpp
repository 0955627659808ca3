#include "platform/system/OutOfMemory.h"

#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>

namespace velmora::platform {
namespace {

// Open RecoverableAllocations scopes on this thread.
thread_local int recoverableScopes = 0;

// Allocates nothing: the heap is what ran out.
void outOfMemory() {
  // The failing operator new passes this on to its caller (a non-throwing
  // one returns null).
  if (recoverableScopes > 0) throw std::bad_alloc();
  constexpr std::string_view line = "out of memory\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

void endProcessOnOutOfMemory() {
  std::set_new_handler(outOfMemory);
}

RecoverableAllocations::RecoverableAllocations() {
  ++recoverableScopes;
}

RecoverableAllocations::~RecoverableAllocations() {
  --recoverableScopes;
}

}  // namespace velmora::platform
