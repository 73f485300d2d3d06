/*
 * Builds the licence listing from a fixed table of library, licence name and Qt resource path:
 * each entry gets a ruled heading, then its licence text read from the compiled-in resources.
 */
#include "licences.h"

#include <QFile>

namespace {

struct Licence
{
    const char* library;
    const char* name;
    const char* resource;
};

// Several libraries share one resource file; its text is then printed again under each of them.
const Licence c_licences[] = {
    {"Qt", "LGPLv3", ":/licences/lgpl-3.txt"},
    {"MinGW", "MinGW license", ":/licences/mingw-w64-runtime.txt"},
    {"tl_optional", "Creative Commons Legal Code", ":/licences/cc0-1.0.txt"},
    {"snap7", "LGPLv3", ":/licences/lgpl-3.txt"},
    {"curl", "Curl license", ":/licences/curl.txt"},
    {"openssl", "OpenSSL license", ":/licences/openssl.txt"},
    {"qtcurl", "Unlicense", ":/licences/unlicense.txt"},
};

QString resourceText(const char* path)
{
    QFile file(QString::fromLatin1(path));
    // An unreadable resource gives an empty body rather than an error, so the heading still
    // appears.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// A line break right-aligned in a field of 80 "=": a rule of 79 characters.
QString rule(const QString& end)
{
    return end.rightJustified(80, QLatin1Char('='));
}

} // namespace

QString licenceListing()
{
    // Registers the "licences" resource before the first read; until then the ":/licences/" paths
    // do not open.
    Q_INIT_RESOURCE(licences);

    QString text = QStringLiteral(
        "This Corvane may use the following libs with their corresponding licenses:\n");
    for (const Licence& licence : c_licences) {
        text += rule(QStringLiteral("\n"));
        text += QString::fromLatin1(licence.library) + QStringLiteral(" licensed under ") +
                QString::fromLatin1(licence.name) + QStringLiteral(":\n");
        text += rule(QStringLiteral("\n"));
        text += resourceText(licence.resource) + QStringLiteral("\n");
        text += rule(QStringLiteral("\n\n"));
    }
    return text;
}
