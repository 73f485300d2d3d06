#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QMap>
#include <QObject>

// Replaces the comment of a machine's maintenance definitions with the texts of the XML file
// that section "xmlOverwrite" names for that machine.
class XmlOverwrite : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(XmlOverwrite)

public:
    explicit XmlOverwrite(QObject* parent = nullptr);
    ~XmlOverwrite() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    void readFile(const QString& path, const QString& machine);

    // machine name to maintenance id to comment
    QMap<QString, QMap<QString, QString>> comments;
};
