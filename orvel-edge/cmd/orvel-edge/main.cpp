// orvel-edge: the device-management daemon and its commands.
#include <malloc.h>
#include <signal.h>

#include "common/stop_signals.h"
#include "orvel-edge/cmd/orvel-edge/commands.h"
#include "orvel-edge/internal/bootstrap/bootstrap.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/process.h"

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals are received only by the bootstrap's
  // StopSignals, and a write to a gone client must fail rather than end the daemon.
  orvel::BlockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  // Every thread that allocates would otherwise get an allocator arena of its own (up
  // to eight per CPU), and each keeps pages after its thread has gone: a burst of
  // connections would leave the daemon larger for good. Two arenas keep memory flat;
  // the per-thread caches in front of them take the small allocations of a request
  // without contention.
  ::mallopt(M_ARENA_MAX, 2);
  // A block of more than 128 KiB (a large request body, the JSON read from it) is
  // mapped for itself and unmapped when freed, so that what a burst of large bodies took
  // goes back to the system as each is answered. Left to itself, the allocator raises
  // this threshold to the size of every such block freed (up to 32 MiB) and serves the
  // next ones from its arenas, where the memory stays with the process after the burst.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  orvel::edge::edgef::InitLogger();  // on standard error until the command line is read
  orvel::edge::edgef::InitProcess();
  return orvel::edge::cmd::Execute(argc, argv);
}
