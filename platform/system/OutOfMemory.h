#pragma once

namespace velmora::platform {

// The project's one policy for a failed allocation: the process ends with
// "out of memory" on stderr. No code below a program's main catches
// std::bad_alloc to carry on with half-made state; every program calls this
// first thing in main(), and the tests run with the default (throwing)
// behaviour, where an allocation failure fails the test.
void endProcessOnOutOfMemory();

}  // namespace velmora::platform
