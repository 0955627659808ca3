#pragma once

namespace velmora::platform {

// The project's one policy for a failed allocation: the process ends with
// "out of memory" on stderr. No code below a program's main catches
// std::bad_alloc to carry on with half-made state; every program calls this
// first thing in main(), and the tests run with the default (throwing)
// behaviour, where an allocation failure fails the test.
void endProcessOnOutOfMemory();

// The one exception: while an object of this type lives on a thread, an
// allocation that fails there throws std::bad_alloc (and a non-throwing one
// returns null) instead of ending the process. For work whose memory grows
// with outside input and that owns all it allocates, so that a failure
// leaves nothing half made: checking a frame, whose caller answers one that
// cannot be checked as too large. Scopes nest; other threads are not
// affected.
class RecoverableAllocations {
 public:
  RecoverableAllocations();
  ~RecoverableAllocations();

  RecoverableAllocations(const RecoverableAllocations&) = delete;
  RecoverableAllocations& operator=(const RecoverableAllocations&) = delete;
};

}  // namespace velmora::platform
