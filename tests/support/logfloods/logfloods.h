#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

// Floods of log lines from every input a peer controls, for the log guard: generated from a
// seed, played through the real message handler and its guard in virtual time (the handler's
// clock seam, a sink in place of the file), and judged against what the operator is owed:
// - every line is written, or told in a summary of its own kind (same place, category and
//   level) that counts exactly the lines it left out and quotes the first of them; no summary
//   counts another kind's lines, and nothing is untold after the stop or the stop's deadline;
// - an account line is held only while its own kind floods (more than the burst within two
//   windows), never for other lines; any other line only for its own flood or its category's;
// - a kind writes at most two bursts and two summaries in any 10 s, a category at most two of
//   its bounds of other lines;
// - a category's lines are what they would be without the other categories.
// The places stand for the code's own: its files, categories, levels and texts. A line of a PLC
// is written as LwS7 writes its pollers' lines (LogPlaces::write, at the place in the poller,
// for the PLC it is about), so its kind is that place's lines of that PLC: lines of many PLCs at
// one place, one of them flooding, are the fleet the promises must hold for.
namespace LogFloods {

// What a peer sends that ends up in lines.
enum class Input
{
    LwJsonMessages,
    CloudAnswers,
    CloudErrorPages,
    DqpDevices,
    DqpEvents,
    PlcErrors,
};

// The outside words a line quotes.
enum class Words
{
    // A machine's or device's name without a digit: "zzbaof".
    Letters,
    // One with digits: "SN-4711".
    Digits,
    // An error page that differs by one word.
    Page,
};

struct Place
{
    Input input;
    const char* category;
    QtMsgType type;
    const char* file;
    int line;
    bool account;
    // The line's text; %1 takes the quoted outside words.
    const char* pattern;
    // Written for a peer the configuration names (a PLC), whose name begins the line.
    bool perPeer = false;
};

struct Source
{
    int place;
    Words words;
    double perSecond;
    qint64 startMs;
    qint64 durationMs;
    // For a place written per peer: the lines are spread over the peers firstPeer and on.
    int firstPeer = 0;
    int peers = 1;
};

struct Case
{
    quint32 seed = 0;
    std::vector<Source> sources;
    // The stop comes here, with the stop's accounting of each input that took part.
    qint64 stopMs = 0;
    // The stop's deadline ends it instead of a clean stop.
    bool deadline = false;
};

struct Result
{
    // What broke first; empty when every promise held.
    QString failure;
    qint64 offered = 0;
    qint64 written = 0;
    qint64 summaries = 0;
    qint64 accountLines = 0;
};

const std::vector<Place>& places();

Case generate(quint32 seed);
// Plays the case; with a category given, only the sources of that category.
Result run(const Case& flood, const QByteArray& onlyCategory = QByteArray());
// Plays it and compares one of its categories with that category alone.
Result check(const Case& flood);
// A smaller case that still fails the same way, by leaving out sources and shortening.
Case shrink(const Case& flood);
QString describe(const Case& flood);

} // namespace LogFloods
