#pragma once

// A fleet of PLCs lost at once and back at once, through the real program: what the log tells
// of each PLC, how soon each is read again, and the stop during the storm of reconnects.
// Returns 0, 2 when a PLC's loss or return went untold or the stop missed its target, 1 when
// the run could not be made.
int runFleet(int plcs, int outageSeconds);
