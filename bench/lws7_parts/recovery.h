#pragma once

// The real program with ten PLCs side by side whose faults end, each fault timed from the PLC's
// first connection, for `seconds` (at least 170):
//   plc21 healthy, the reference (the example map, conditions every 500 ms, every other part
//         every 1000 ms, as every PLC below but plc30);
//   plc22 that leaves one state read unanswered at 20 s, 50 s and 80 s (a blip);
//   plc23 that leaves 1 % of all reads unanswered, at random from a fixed seed;
//   plc24 that refuses every connect from 20 s to 50 s (a restart), dropping its connection;
//   plc25 that is silent from 20 s to 140 s: no connect and no read answered;
//   plc26 that refuses connects from 20 s to 40 s, then every read until 70 s (a restart with
//         a boot phase that accepts the connection but serves no read yet);
//   plc27 and plc28 that refuse every block from 20 s to 55 s and to 90 s (program downloads);
//   plc29 that refuses every connect;
//   plc30 with the shipped example map as it stands (state every second, conditions every 5 s)
//         that leaves one state read unanswered at 20 s and one condition read at 50 s;
//   plc31 that refuses every connect from 20 s to 50 s, then answers each connection request and
//         setup after 2.5 s (a restart whose PLC is slow to set a connection up);
//   plc32 that is silent from 20 s to 140 s, then answers them so.
// Prints how soon each PLC was read again, each part's reads beside plc21's, the connects and
// LwS7's lines, and each target. Returns 0 when every target was met, 2 when not, 1 when the run
// could not take place.
int runRecovery(int seconds);
