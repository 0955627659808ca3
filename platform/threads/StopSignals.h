#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <string>

namespace velmora::platform {

// Stop signals taken by one thread that waits for them, instead of handlers
// that run inside whatever the signal interrupted: the thread may lock,
// log and write like any other.
//
// blockSignals() blocks them in the calling thread; call it first in
// main(), before any thread starts, so every thread inherits the mask and
// none but the waiting thread ever sees them. Children the programs start
// get an empty mask and default dispositions (Process, DetachedProcess).
sigset_t blockSignals(std::initializer_list<int> numbers);
sigset_t blockSignals(std::span<const int> numbers);

// The signals that stop a host (the bridge, VelmoraSafari) as SIGTERM does:
// the three a user, a session or a supervisor sends to end a program, and
// the others whose default action ends it without a core dump and that the
// hosts never raise themselves. Whoever sends one of those means the
// program to end too; taken here, it ends with whole frames, a last line
// and the status a shell expects, instead of in the middle of a frame.
inline constexpr int hostStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// Starts a thread that waits for the first of `signals` (blocked as above)
// and calls `onSignal` with its number; later ones stay blocked. A signal
// that came before this call is taken at once. False when no thread could
// be started.
[[nodiscard]] bool startSignalThread(const sigset_t& signals, std::function<void(int signal)> onSignal);

// The signal's name as a shell writes it, for example "SIGTERM".
std::string signalName(int number);

}  // namespace velmora::platform
