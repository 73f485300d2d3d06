#pragma once

#include "receiverclock.h"

#include <QLoggingCategory>
#include <QString>

#include <chrono>

// Gathers one kind of line that what peers send can repeat without end (a connection closed for
// the memory bound, a message that is not JSON): the first line of a burst is written, the rest
// are only counted, and once none has come for the quiet period one line tells how many there
// were. A flood of any length then costs two lines, and the first one says what it was.
class LineBurst
{
    Q_DISABLE_COPY(LineBurst)

public:
    using Category = const QLoggingCategory& (*)();

    // `endText` is the line that ends a burst of more than one, with the count for %1. The quiet
    // period is measured on `clock`.
    LineBurst(Category category, QString endText, ReceiverClock& clock);
    // A burst still open is told as ended.
    ~LineBurst();

    // Counts one line; true when it begins a burst, and the caller writes it now.
    bool begins();
    // Counts `count` more in the burst that is open, or begins one with them (the caller writes
    // its first line): true when that begins a burst.
    bool add(int count);
    // Tells the count of the burst now, if it held more than its first line.
    void end();
    void setQuietPeriod(std::chrono::milliseconds quiet);
    // Lines counted in the burst that is open; 0 when none is.
    int count() const { return m_count; }

private:
    Category m_category;
    QString m_endText;
    int m_count = 0;
    qint64 m_quiet;
    ReceiverClock::Timer m_timer;
};
