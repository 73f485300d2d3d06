#pragma once

// The real program with eight PLCs side by side, all with the example map (conditions every
// 500 ms, every other part every 1000 ms), for `seconds`:
//   plc1 healthy, the reference;
//   plc2 whose map has a DINT at offset 300 of the condition block, past the 246 bytes the PLC
//        holds, so that it refuses every read of the block;
//   plc3 that never answers a read of its maintenance block (1000 ms);
//   plc4 that never answers a read of its condition block (500 ms);
//   plc5 that closes every connection right after the setup;
//   plc6 that refuses its condition block for 20 s from the block's first read, then serves it;
//   plc7 that answers every read of its maintenance block after 2.5 s, within the time-out;
//   plc8 that answers every read of its notification, maintenance and condition blocks so.
// Every part's reads that reached each PLC and the datasets that passed the chain are counted
// over the same whole seconds, from the second after every PLC was first connected to the end.
// Returns 0 when every target was met, 2 when not, 1 when the run could not take place.
int runSideBySide(int seconds);
