#include "selfsignedcertificate.h"

#include "tests/support/testdeadline.h"

#include <QDir>
#include <QProcess>

SelfSignedCertificate SelfSignedCertificate::create(const QString& folder)
{
    SelfSignedCertificate result;
    result.certificateFile = QDir(folder).filePath(QStringLiteral("cert.pem"));
    result.keyFile = QDir(folder).filePath(QStringLiteral("key.pem"));

    QProcess openssl;
    // Both output streams are merged so that readAll() in the failure message carries openssl's
    // diagnostics, whichever stream it wrote them to.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", result.keyFile, "-out",
                   result.certificateFile});
    // A timeout, a crash or a nonzero exit all count as failure. The two file paths are filled in
    // either way, so callers must check isValid() before using them.
    if (!openssl.waitForFinished(CorvaneTest::deadline()) ||
        openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        result.error = QStringLiteral("openssl failed: %1 %2")
                           .arg(openssl.errorString(), QString::fromLocal8Bit(openssl.readAll()));
    }
    return result;
}
