#pragma once

// The fuzzers' witness of a document type declaration that reached a reader. Their dictionaries
// and seeds declare the entities "e" and "f" as three references each to "l", whose text is
// "LAUGH"; text that holds three of it in a row came out of an expanded "e" or "f". The run of
// three stands nowhere in the dictionaries or seeds, so a mutation that copies bytes about does
// not make it up.

#include <QString>
#include <QStringList>

#include <cstdlib>

inline bool holdsExpandedEntity(const QString& text)
{
    return text.contains(QLatin1String("LAUGHLAUGHLAUGH"));
}

// Ends the run as a finding when any of the texts holds an expanded entity.
inline void refuseExpandedEntity(const QStringList& texts)
{
    for (const QString& text : texts) {
        if (holdsExpandedEntity(text))
            std::abort();
    }
}
