#pragma once

struct DeliverySetup;

// A gateway that relays machines over `relays` kept-open connections from one address, and
// `keepers` machines that each send into a kept-open connection of their own every 4 s without
// looking whether it was closed, beside `addresses` × `perAddress` peers that hold half messages
// and connect again at once when closed, for `seconds`. Prints what was stored and how late
// beside the targets (every gateway message, median at most 1 s, longest at most 5 s; no keeper
// message lost); the number of targets missed, or -1 when the program could not run.
int gatewayBesideManyAddresses(const DeliverySetup& setup, int addresses, int perAddress,
                               int relays, int keepers, int seconds);

// `peers` peers that each send `bytes` of a message that never ends and connect again at once
// when closed, so that connections are closed for the memory bound again and again, beside
// `honest` machines that push a message once a second for `seconds`. Prints how many lines the
// flood added to the log (target: at most 200) and what of the honest machines was stored (every
// one); the number of targets missed, or -1.
int budgetFlood(const DeliverySetup& setup, int peers, int bytes, int honest, int seconds);

// The program with `limit` descriptors (soft and hard limit) and `connections` connections from
// one peer that hold half messages: the CPU time it uses in 15 s (target: at most 1.5 s), whether
// it says why it stops accepting, and whether the next machine's message is stored once the
// peer has closed them. The number of targets missed, or -1.
int shortOfDescriptors(const DeliverySetup& setup, int limit, int connections);

// A machine that resets while it waits in the system's queue, behind a room full of machines
// that have sent their messages: its dataset carries its address. The number of targets missed,
// or -1.
int resetInTheQueue(const DeliverySetup& setup);
