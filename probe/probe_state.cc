/*
 * Holds the storage for the state that start-up, passes and shut-down share.
 */
#include "probe/probe_state.h"

ProbeState probeState;
