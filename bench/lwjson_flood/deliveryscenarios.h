#pragma once

#include <QString>

// The programs the delivery scenarios run: the test build of the program and the real LwJson
// and Ostrel plug-ins.
struct DeliverySetup
{
    QString program;
    QString lwjson;
    QString ostrel;
    bool keep = false;
};

// Messages that machines sent before they closed, through the real program to the stand-in
// cloud: blocks of three sent while the connection waits for a place and while a new machine's
// permission question is pending, and a gateway's blocks of 500 messages of machines not seen
// before, each block closed at once. Prints the figures beside their targets; returns the number
// of targets missed, or -1 when the program could not run.
int deliveryAfterClose(const DeliverySetup& setup);

// `flooders` peers on one address hold half messages and connect again `retryMs` after they are
// closed, while `honest` machines on another address each push a message once a second for
// `seconds`. Prints how many honest messages arrived and their delays from push to the cloud
// beside the targets (every one, median at most 2 s, longest at most 10 s); returns the number
// of targets missed, or -1 when the program could not run.
int honestDuringFlood(const DeliverySetup& setup, int flooders, int honest, int seconds,
                      int retryMs);
