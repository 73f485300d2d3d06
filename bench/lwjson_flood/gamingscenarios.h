#pragma once

struct DeliverySetup;

// `addresses` × `perAddress` kept-open connections that each send an empty object every second
// (a message, but no dataset) and connect again at once when closed, for `seconds`, beside two
// honest machines, one that connects for each message and one that keeps its connection (and
// looks before it sends), each sending once a second. Prints what was stored of the machines and
// how late beside the targets (every one, median at most 1 s, longest at most 5 s); the number
// of targets missed, or -1 when the program could not run.
int gamingFlood(const DeliverySetup& setup, int addresses, int perAddress, int seconds);

// A gateway that relays machines over `relays` kept-open connections, each sending every 4 s and
// looking before it sends, beside `flooders` kept-open connections that each come from an
// address never seen before, send an object of no table every second and come again from a new
// address when closed, for `seconds`. Targets: every gateway message stored, the longest at most
// 5 s.
int gatewayBesideFreshFlooders(const DeliverySetup& setup, int relays, int flooders, int seconds);

// The default settings, every place and the waiting room taken by `flooders` peers from many
// addresses that hold half messages and connect again at once when closed; then a machine sends
// whole messages of 60 kB to 400 kB. Target: every one stored.
int bigMessagesInFullRoom(const DeliverySetup& setup, int flooders);

// Kept open: `connections` machines each write `messages` whole messages in one go, and the
// program gets SIGTERM at once. Targets: exit status 0, and the messages stored and those the
// log counts as not stored add up to those sent. Then, with a time-out of 1 s, `closing` peers
// each send 1,000 messages as soon as they see their connection closed for inactivity, within
// the 2 s that a close reads on. Target: every one stored.
int stopAfterUnframedBlocks(const DeliverySetup& setup, int connections, int messages, int closing);
