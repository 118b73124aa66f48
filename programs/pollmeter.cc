// pollmeter: the free-running probe, passes back to back without pause.
#include "probe/probe_loop.h"

int main() {
  runProbe();
  return 0;
}
