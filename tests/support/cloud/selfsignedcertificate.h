#pragma once

#include <QString>

// A throw-away certificate for 127.0.0.1 made with the openssl command, for TLS tests.
struct SelfSignedCertificate
{
    QString certificateFile;
    QString keyFile;
    QString error;

    // Writes cert.pem and key.pem into the folder; `error` says what went wrong otherwise.
    static SelfSignedCertificate create(const QString& folder);
    bool isValid() const { return error.isEmpty(); }
};
