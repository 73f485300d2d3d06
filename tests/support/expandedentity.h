#pragma once

// The fuzzers' witnesses of a document type declaration that reached a reader. Their dictionaries
// and seeds declare the entities "e" and "f" as three references each to "l", whose text is
// "LAUGH"; text that holds three of it in a row came out of an expanded "e" or "f". The run of
// three stands nowhere in the dictionaries or seeds, so a mutation that copies bytes about does
// not make it up.

#include "kestrum/outsidexmlreader.h"

#include <QByteArray>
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

// The second witness: this system's reader never reports a DTD token, whatever it is handed.
inline void refuseDtdToken(Kestrum::OutsideXmlReader& reader)
{
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::DTD)
            std::abort();
    }
}

// Every way the bytes can reach the reader: as bytes, as their UTF-8 text, and as characters
// that are the bytes themselves, as a peer spelling code units would hand them.
inline void refuseDtdToken(const QByteArray& bytes)
{
    Kestrum::OutsideXmlReader fromBytes(bytes);
    refuseDtdToken(fromBytes);
    Kestrum::OutsideXmlReader fromUtf8(QString::fromUtf8(bytes.constData(), bytes.size()));
    refuseDtdToken(fromUtf8);
    Kestrum::OutsideXmlReader fromCharacters(QString::fromLatin1(bytes.constData(), bytes.size()));
    refuseDtdToken(fromCharacters);
}

inline void refuseDtdToken(const QString& text)
{
    Kestrum::OutsideXmlReader reader(text);
    refuseDtdToken(reader);
}
