#pragma once

// Links that lose answers, through the real program, each fault timed from the PLC's first
// connection (the example map, conditions every 500 ms, every other part every 1000 ms):
//   - `plcs` PLCs whose link leaves 5 % of their answers unanswered at random from 20 s to
//     140 s, and as many (the control) whose PLC refuses the same share of reads at once;
//   - three PLCs on a link that holds every answer 3 s in every 5 s from 20 s to 140 s;
//   - a PLC whose condition block is never answered, beside a healthy one;
//   - a PLC that answers every read in 0.7 s (in 8 pieces 100 ms apart) from 20 s on.
// Prints how soon after each spell's end every part of every PLC was read again, the longest a
// part went unread during the spell, the reads the never answered block leaves the PLC's other
// parts, what the log tells of each, and the stop. Returns 0 when every target was met, 2 when
// not, 1 when the run could not take place.
int runLink(int plcs, int runSeconds);
