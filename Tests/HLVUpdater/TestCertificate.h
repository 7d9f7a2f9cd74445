/*
 * Makes a throwaway key and certificate so that a test can run a TLS server on the loopback
 * address. The constructor does all the work and raises no error, so isValid() has to be asked
 * before the certificate text or the server identity is used.
 */
#pragma once

#include "HLVDownloadManifest/LoopbackHttpServer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace hlv::test {

// A self-signed certificate for 127.0.0.1, made with openssl when the test runs. The engine
// trusts it only through its configuration's extra certificate authorities.
class TestCertificate {
public:
    // Blocks for up to 30 seconds. The key is left unencrypted, so nothing asks for a passphrase,
    // and the address is also given as a subject alternative name because TLS clients match an IP
    // address there.
    TestCertificate() {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), keyPath(), QStringLiteral("-out"), certificatePath(),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1")});
        openssl.waitForFinished(30'000);
        QFile pem(certificatePath());
        // If openssl never started, the exit code may still read 0; the missing file then keeps
        // the certificate empty.
        if (openssl.exitCode() == 0 && pem.open(QIODevice::ReadOnly))
            m_certificate = pem.readAll();
    }

    bool isValid() const { return m_certificate.contains("-----BEGIN CERTIFICATE-----"); }
    QString certificatePath() const { return m_dir.filePath(QStringLiteral("cert.pem")); }
    QString keyPath() const { return m_dir.filePath(QStringLiteral("key.pem")); }
    // The certificate as PEM text.
    const QByteArray& certificate() const { return m_certificate; }
    LoopbackHttpServer::Tls serverIdentity() const {
        return {certificatePath().toStdString(), keyPath().toStdString()};
    }

private:
    // Deletes both files with this object, which must therefore outlive any use of the paths it
    // hands out.
    QTemporaryDir m_dir;
    QByteArray m_certificate;
};

} // namespace hlv::test
