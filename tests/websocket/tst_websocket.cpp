/*
 * Tests the WebSocket client against Qt's QWebSocketServer, wrapped in QtPeer, and against a
 * ScriptedPeer, over ws and wss. initTestCase must run first: it calls openssl to make a test
 * authority and three server certificates in a temporary directory, adds the authority to the
 * default SSL configuration the client uses, and builds the server configurations the wss rows
 * pass to ClientOn. Each test opens a ClientOn, drives the server side through its QWebSocket
 * objects or the scripted peer, and checks the client's SignalLog events and frames. Nothing is
 * shared between tests except those configurations.
 */
#include "tests/logcapture.h"
#include "tests/websocket/websocketpeer.h"
#include "websocket/websocket.h"

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The WebSocket client against a server we did not write: Qt's QWebSocketServer, over ws and
// over wss with a certificate authority made for the run.
class tst_WebSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void textFramesBothWays_data();
    void textFramesBothWays();
    void serverPingAnswered_data();
    void serverPingAnswered();
    void serverGoingAway_data();
    void serverGoingAway();
    void certificateNotTrusted_data();
    void certificateNotTrusted();
    void keepAlivePongsFromQt();
    void receiveBufferKeptBigFrameAllocation_data();
    void receiveBufferKeptBigFrameAllocation();
    void smallFramesHeldBackByNagle_data();
    void smallFramesHeldBackByNagle();
    void backPressureOnAServerThatDoesNotRead_data();
    void backPressureOnAServerThatDoesNotRead();

private:
    // Runs each step in order and stops at the first failure, because the steps are joined by &&;
    // the files land in m_dir.
    bool makeCertificates();

    // Holds the certificates and keys for the whole run; QTemporaryDir removes it when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    QSslConfiguration m_trusted;
    QSslConfiguration m_untrusted;
    QSslConfiguration m_otherName;
};

namespace {

// A QWebSocketServer on 127.0.0.1 that echoes text, with its connections at hand.
class QtPeer : public QObject
{
public:
    // With no configuration the server speaks ws; with one it speaks wss using that configuration.
    explicit QtPeer(const QSslConfiguration *tls = nullptr)
        : m_server(QStringLiteral("peer"),
            tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode)
    {
        if (tls)
            m_server.setSslConfiguration(*tls);
        // Port 0 lets the system choose a free port; url() reads it back through serverPort().
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this]() {
            // Takes every pending connection, not only the first.
            while (QWebSocket *client = m_server.nextPendingConnection()) {
                // Parents each socket to the peer so the socket is destroyed with it.
                client->setParent(this);
                // Qt splits larger messages into fragments; the client takes only whole frames.
                client->setOutgoingFrameSize(4 << 20);
                // Kept in order of arrival; tests use first(), the client's one connection.
                clients.append(client);
                QObject::connect(client, &QWebSocket::textMessageReceived, client,
                    [this, client](const QString &text) {
                        // Records each text before echoing it, so tests can compare what the
                        // server got.
                        texts.append(text);
                        client->sendTextMessage(text);
                    });
            }
        });
    }

    QUrl url() const
    {
        const QString scheme = m_server.secureMode() == QWebSocketServer::SecureMode
            ? QStringLiteral("wss")
            : QStringLiteral("ws");
        return QUrl(
            QStringLiteral("%1://127.0.0.1:%2/sock").arg(scheme).arg(m_server.serverPort()));
    }

    QWebSocketServer m_server;
    QList<QWebSocket *> clients;
    QStringList texts;
};

// An unreadable file gives an empty array, which yields a null certificate or key.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool tst_WebSocket::makeCertificates()
{
    // Trailing slash because file names are appended directly.
    const QString dir = m_dir.path() + '/';
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(dir + name);
        // True only when the whole text was written.
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    const auto openssl = [&](const QStringList &arguments) {
        QProcess process;
        process.setWorkingDirectory(dir);
        // Merged channels let the warning show openssl's error output with its normal output.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        // Also taken when openssl cannot start, because waitForFinished then returns false.
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            qWarning(
                "openssl %s: %s", qPrintable(arguments.join(' ')), process.readAll().constData());
            return false;
        }
        return true;
    };
    // P-256 EC keys; -nodes leaves the key unencrypted, so QSslKey can read it without a
    // passphrase.
    const QStringList ecKey
        = { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    // A self-signed certificate: the authority, or (not trusted) a server on its own.
    const auto selfSigned = [&](const QString &name, const QByteArray &extensions) {
        // The config's [ext] section carries the extensions, picked by -extensions ext;
        // certificates are valid for two days.
        return write(name + ".cnf",
                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + name.toLatin1()
                       + "\n[ext]\n" + extensions)
            && openssl(QStringList { "req", "-x509", "-config", name + ".cnf", "-extensions", "ext",
                           "-days", "2", "-keyout", name + ".key", "-out", name + ".crt" }
                + ecKey);
    };
    // A server certificate signed by the authority.
    const auto signedByCa = [&](const QString &name, const QByteArray &altName) {
        // The .ext file goes to x509 -extfile: a leaf certificate for server authentication.
        return write(name + ".ext",
                   "subjectAltName = " + altName
                       + "\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n")
            && openssl(QStringList { "req", "-subj", "/CN=" + name, "-keyout", name + ".key",
                           "-out", name + ".csr" }
                + ecKey)
            && openssl({ "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out",
                name + ".crt" });
    };
    // The authority comes first because signedByCa reads ca.crt and ca.key; -CAcreateserial writes
    // the serial file beside them.
    return selfSigned(
               "ca", "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n")
        && selfSigned("untrusted", "subjectAltName = IP:127.0.0.1\n")
        && signedByCa("server", "IP:127.0.0.1") && signedByCa("other", "DNS:other.invalid");
}

void tst_WebSocket::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(makeCertificates(), "the openssl command could not make the test certificates");

    // The client trusts the test authority through the default configuration, as a process
    // would through its system store.
    QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
    // Set before the server configurations are built, so they copy a default that already holds
    // the authority.
    defaults.addCaCertificates(QSslCertificate::fromPath(m_dir.filePath("ca.crt")));
    QSslConfiguration::setDefaultConfiguration(defaults);

    const auto serverConfiguration = [&](const QString &name) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(readFile(m_dir.filePath(name + ".crt"))));
        configuration.setPrivateKey(
            QSslKey(readFile(m_dir.filePath(name + ".key")), QSsl::Ec, QSsl::Pem));
        // The servers ask no certificate from the client.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        return configuration;
    };
    m_trusted = serverConfiguration("server");
    m_untrusted = serverConfiguration("untrusted");
    m_otherName = serverConfiguration("other");
    // A missing or unreadable file would show up here as a null certificate or key.
    QVERIFY(!m_trusted.localCertificate().isNull());
    QVERIFY(!m_trusted.privateKey().isNull());
}

void tst_WebSocket::textFramesBothWays_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("size");

    for (const bool secure : { false, true }) {
        // 125/126 and 65535/65536 cross the borders of the WebSocket 7-bit, 16-bit and 64-bit
        // payload length encodings; 1 MiB tests a large frame.
        for (const int size : { 0, 125, 126, 65535, 65536, 1 << 20 }) {
            // Row names such as "wss 65536".
            const QByteArray name = (secure ? "wss " : "ws ") + QByteArray::number(size);
            QTest::newRow(name.constData()) << secure << size;
        }
    }
}

void tst_WebSocket::textFramesBothWays()
{
    QFETCH(bool, secure);
    QFETCH(int, size);

    ClientOn<QtPeer> client(secure ? &m_trusted : nullptr);
    QVERIFY(client.openConnected(10000));

    // Cycles through printable ASCII 32 to 126, e.g. i = 95 gives ' ' again, so fromLatin1 turns
    // it back into the same text.
    QByteArray text(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        text[i] = char(' ' + i % 95);
    client.socket.sendText(text);
    QVERIFY(client.signalLog.waitFor("frame", 1, 20000));
    // The server got exactly one message, identical to what was sent.
    QCOMPARE(client.peer.texts, QStringList { QString::fromLatin1(text) });
    QCOMPARE(client.signalLog.frames.first().first, WebSocket::Text);
    QVERIFY(client.signalLog.frames.first().second == text);

    // The same bytes as a binary message from the server.
    client.peer.clients.first()->sendBinaryMessage(text);
    QVERIFY(client.signalLog.waitFor("frame", 2, 20000));
    QCOMPARE(client.signalLog.frames.last().first, WebSocket::Binary);
    QVERIFY(client.signalLog.frames.last().second == text);
    // Sending and receiving both ways must not have ended the connection.
    QCOMPARE(client.signalLog.count("disconnected"), 0);
}

void tst_WebSocket::serverPingAnswered_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

void tst_WebSocket::serverPingAnswered()
{
    QFETCH(bool, secure);

    ClientOn<QtPeer> client(secure ? &m_trusted : nullptr);
    QVERIFY(client.openConnected(10000));

    QWebSocket *server = client.peer.clients.first();
    QSignalSpy pongs(server, &QWebSocket::pong);
    // Ping from the server's side; the client must answer with a pong that carries the same
    // payload.
    server->ping("are you there");
    QVERIFY(pongs.wait(5000));
    // Argument 1 of QWebSocket::pong is the payload; argument 0 is the elapsed time.
    QCOMPARE(pongs.first().at(1).toByteArray(), QByteArray("are you there"));
    // The ping is not reported to the receiver as a frame.
    QVERIFY(client.signalLog.frames.isEmpty());
}

void tst_WebSocket::serverGoingAway_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("abort");
    QTest::newRow("ws close handshake") << false << false;
    QTest::newRow("ws abort") << false << true;
    QTest::newRow("wss close handshake") << true << false;
    QTest::newRow("wss abort") << true << true;
}

void tst_WebSocket::serverGoingAway()
{
    QFETCH(bool, secure);
    QFETCH(bool, abort);

    ClientOn<QtPeer> client(secure ? &m_trusted : nullptr);
    QVERIFY(client.openConnected(10000));

    // A server's close frame is consumed without effect; the end of TCP ends the connection.
    if (abort)
        client.peer.clients.first()->abort();
    else
        client.peer.clients.first()->close(QWebSocketProtocol::CloseCodeGoingAway, "bye");
    QVERIFY(client.signalLog.waitFor("disconnected", 1, 10000));
    // A close handshake and an abort both give the same single disconnected event after connected.
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "disconnected 2 socket error" }));
    QVERIFY(!client.socket.isOpen());
}

void tst_WebSocket::certificateNotTrusted_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::newRow("issuer not trusted") << "untrusted";
    QTest::newRow("issued for another name") << "other";
}

void tst_WebSocket::certificateNotTrusted()
{
    QFETCH(QString, certificate);

    // Captures log lines so the socket error's message can be checked.
    LogCapture log;
    ClientOn<QtPeer> client(certificate == "untrusted" ? &m_untrusted : &m_otherName);
    // open, not openConnected, because the connection must fail.
    client.open();
    QVERIFY(client.signalLog.waitFor("disconnected", 1, 10000));
    // No connected event comes first: the failure happens before the WebSocket opens.
    QCOMPARE(client.signalLog.events, QStringList { "disconnected 2 socket error" });
    QVERIFY(log.contains("socketError"));
    // The TLS handshake failed, so the server never had a WebSocket connection to hand out.
    QVERIFY(client.peer.clients.isEmpty());
}

// The keep-alive against Qt's answers: a ping goes out 10 s after opening and again 10 s after
// each matching pong; were Qt's pongs not taken as matching, the time-out would end the
// connection 20 s after opening.
void tst_WebSocket::keepAlivePongsFromQt()
{
    ClientOn<QtPeer> client;
    QVERIFY(client.openConnected(10000));
    // 25 s is past the 20 s at which missed pongs would have ended the connection.
    spin(25000);
    QCOMPARE(client.signalLog.events, QStringList { "connected" });
    QVERIFY(client.socket.isOpen());
}

void tst_WebSocket::receiveBufferKeptBigFrameAllocation_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

// Regression: the receive buffer kept the allocation of the largest frame for the rest of the
// connection, megabytes held until the next reconnection. And while the frame's receiver ran, the
// buffer still held the frame beside the payload copied out of it: the frame existed twice.
void tst_WebSocket::receiveBufferKeptBigFrameAllocation()
{
    QFETCH(bool, secure);
    ClientOn<QtPeer> client(secure ? &m_trusted : nullptr);
    // Stays -1 if no big frame reached the receiver, which makes the check below fail.
    qsizetype heldBeside = -1;
    connect(&client.socket, &WebSocket::frameReceived, &client.socket,
        [&](WebSocket::PayloadType, const QByteArray &data) {
            // Samples the buffer capacity inside the receiver, while the big frame is being
            // delivered.
            if (data.size() > WebSocket::KeptBufferSize)
                heldBeside = client.socket.receiveBufferCapacity();
        });
    QVERIFY(client.openConnected(10000));

    // 3 << 20 = 3145728 bytes, under the peer's 4 MiB frame size, so it goes as one frame.
    const QByteArray big(3 << 20, 'x');
    client.peer.clients.first()->sendBinaryMessage(big);
    // A small frame after the big one; the capacity checked afterwards must have dropped back.
    client.peer.clients.first()->sendBinaryMessage("small");
    QVERIFY(client.signalLog.waitFor("frame", 2, 20000));
    QCOMPARE(
        client.signalLog.events, (QStringList { "connected", "frame 0 3145728", "frame 0 5" }));
    QVERIFY(client.signalLog.frames.first().second == big);
    QVERIFY2(heldBeside >= 0 && heldBeside <= WebSocket::KeptBufferSize,
        QByteArray::number(heldBeside).constData());
    QVERIFY2(client.socket.receiveBufferCapacity() <= WebSocket::KeptBufferSize,
        QByteArray::number(client.socket.receiveBufferCapacity()).constData());
}

void tst_WebSocket::smallFramesHeldBackByNagle_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

// Regression: the client's socket kept Nagle's algorithm on, so a small frame sent while an
// earlier one was not yet acknowledged waited for that acknowledgement.
void tst_WebSocket::smallFramesHeldBackByNagle()
{
    QFETCH(bool, secure);

    ClientOn<QtPeer> client(secure ? &m_trusted : nullptr);
    QVERIFY(client.openConnected(10000));

    // The client's transport is expected to be its only direct QTcpSocket child.
    const QList<QTcpSocket *> sockets
        = client.socket.findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(sockets.size(), 1);
    // The descriptor is -1 when the socket has none.
    const int descriptor = int(sockets.first()->socketDescriptor());
    QVERIFY(descriptor >= 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    // getsockopt returns 0 on success; a non-zero TCP_NODELAY means Nagle's algorithm is off.
    QCOMPARE(::getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    QVERIFY(noDelay != 0);
}

void tst_WebSocket::backPressureOnAServerThatDoesNotRead_data()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("ws") << false;
    QTest::newRow("wss") << true;
}

// A TLS socket holds what it encrypted in a buffer of its own, and reads and decrypts by itself:
// the bound counts the one and stops the other.
void tst_WebSocket::backPressureOnAServerThatDoesNotRead()
{
    QFETCH(bool, secure);
    ClientOn<ScriptedPeer> client(secure ? &m_trusted : nullptr);
    // The peer reads nothing until setReading(true) below.
    QVERIFY(openToAPeerThatDoesNotRead(client, 64 * 1024, 60000));
    // One MiB cannot all be written to a peer that does not read, so the client must pause its own
    // reading.
    const QByteArray response(1 << 20, 'r');
    client.socket.sendText(response);
    QVERIFY(client.socket.isReadPaused());
    // 0x81 is the first header byte of a final text frame; while reading is paused, the client
    // must not deliver it.
    client.peer.send(ScriptedPeer::frame(0x81, "command"));
    spin(200);
    QCOMPARE(client.signalLog.events, QStringList { "connected" });

    // Once the server reads, the whole response arrives first, then the held-back command: "frame
    // 1 7", 7 being the length of "command".
    client.peer.setReading(true);
    ClientFrame frame;
    QVERIFY(client.peer.waitForFrame(&frame, 20000));
    QVERIFY(frame.payload == response);
    QVERIFY(client.signalLog.waitFor("frame"));
    QCOMPARE(client.signalLog.events, (QStringList { "connected", "frame 1 7" }));
    QVERIFY(!client.socket.isReadPaused());
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_WebSocket)
#include "tst_websocket.moc"
