#ifndef WEBSOCKET_HTTPRESPONSEHEADER_H
#define WEBSOCKET_HTTPRESPONSEHEADER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The status line and header fields of an HTTP/1.x response (RFC 7230 sections 3.1.2 and 3.2),
// parsed from bytes alone: as much HTTP as a WebSocket client needs to judge the server's answer
// to its opening handshake.
class HttpResponseHeader
{
public:
    using Field = QPair<QByteArray, QByteArray>;

    // Parses one header block: a status line, then field lines. Lines end in LF or CR LF; empty
    // lines are skipped, so the block may carry its closing blank line. On failure the object is
    // left invalid and errorString() names the rule that the block broke.
    bool parse(const QByteArray &block);

    bool isValid() const { return m_valid; }
    QString errorString() const { return m_error; }

    int majorVersion() const { return m_majorVersion; }
    int minorVersion() const { return m_minorVersion; }
    int statusCode() const { return m_statusCode; }
    QByteArray reasonPhrase() const { return m_reasonPhrase; }

    // Fields in the order received, names as sent.
    QList<Field> fields() const { return m_fields; }
    bool hasField(const QByteArray &name) const;
    // The value of the first field of that name, compared without regard to case; empty if the
    // response has no such field.
    QByteArray value(const QByteArray &name) const;

    // The block in canonical form (CR LF line ends, folded lines joined), parseable again.
    QByteArray toByteArray() const;

private:
    bool fail(const char *rule);
    bool parseStatusLine(const QByteArray &line);
    bool parseFieldLine(const QByteArray &line);

    bool m_valid = false;
    QString m_error;
    int m_majorVersion = 0;
    int m_minorVersion = 0;
    int m_statusCode = 0;
    QByteArray m_reasonPhrase;
    QList<Field> m_fields;
};

#endif
