#include "settingsmap.h"

#include "outsidetext/outsidetext.h"

#include <QSettings>

namespace SettingsMap {

void read(QSettings& settings, QMap<QString, QVariant>* map)
{
    const QStringList groups = settings.childGroups();
    if (!groups.isEmpty()) {
        for (const QString& group : groups) {
            settings.beginGroup(group);
            QMap<QString, QVariant> child;
            read(settings, &child);
            map->insert(group, child);
            settings.endGroup();
        }
        return;
    }
    for (const QString& key : settings.childKeys())
        map->insert(key, settings.value(key));
}

namespace {

const QString c_mask = QStringLiteral("********");

QMap<QString, QVariant> maskPasswords(QMap<QString, QVariant> map)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.value().type() == QVariant::Map)
            it.value() = maskPasswords(it.value().toMap());
        else if (it.key() == QLatin1String("password"))
            it.value() = c_mask;
        // A password may also be written into a URL, such as a proxy host "http://u:pw@p".
        else if (it.value().type() == QVariant::String)
            it.value() = maskedUrl(it.value().toString());
        else if (it.value().type() == QVariant::StringList) {
            QStringList texts = it.value().toStringList();
            for (QString& text : texts)
                text = maskedUrl(text);
            // The INI reader splits a value at every unquoted comma, also at one inside a
            // password: the value is masked once more as it was written, then split again.
            const QString whole = texts.join(QLatin1Char(','));
            const QString masked = maskedUrl(whole);
            it.value() = masked == whole ? texts : masked.split(QLatin1Char(','));
        }
    }
    return map;
}

void maskKey(QMap<QString, QVariant>& map, const QString& section, const QString& key)
{
    auto it = map.find(section);
    if (it == map.end() || it.value().type() != QVariant::Map)
        return;
    QMap<QString, QVariant> group = it.value().toMap();
    if (group.contains(key) && group.value(key).type() != QVariant::Map) {
        group.insert(key, c_mask);
        it.value() = group;
    }
}

} // namespace

QMap<QString, QVariant> masked(const QMap<QString, QVariant>& map)
{
    QMap<QString, QVariant> copy = maskPasswords(map);
    maskKey(copy, QStringLiteral("proxy"), QStringLiteral("password"));
    maskKey(copy, QStringLiteral("ostrel"), QStringLiteral("key"));
    return copy;
}

} // namespace SettingsMap
