#pragma once

#include <QString>

// Pieces of connector configuration documents that the configuration tests share.
namespace ConfigurationDocuments {

inline QString document(const QString& sections)
{
    return QStringLiteral("<DQP>%1</DQP>").arg(sections);
}

inline QString communicatorList(const QString& id, const QString& host, const QString& port)
{
    return QStringLiteral("<CommunicatorList><Communicator ID=\"%1\" ADDR=\"%2\" PORT=\"%3\"/>"
                          "</CommunicatorList>")
        .arg(id, host, port);
}

} // namespace ConfigurationDocuments
