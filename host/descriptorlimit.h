#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The process's open-files limit, and what the configured bounds need of it. Every socket,
// file and pipe takes a descriptor; when none is left, a listening server cannot accept and
// the log file cannot be renewed. The program polls its descriptors and never uses select(),
// so it can take whatever the system allows.
class DescriptorLimit
{
public:
    struct Raise
    {
        quint64 before = 0;
        quint64 now = 0;
        // Empty when the limit was raised or needed no raise.
        QString error;
    };

    struct Need
    {
        quint64 total = 0;
        // What makes up the total, for the warning ("lwJson: 256 connections and 256 waiting").
        QStringList parts;
    };

    // Raises the soft limit to the hard one (to the system's most, when the hard one is
    // unlimited).
    static Raise raise();
    // The soft limit now.
    static quint64 current();
    // What the configuration needs with these plug-ins (their names) taking part.
    static Need needed(const QMap<QString, QVariant>& configuration, const QStringList& plugins);
};
