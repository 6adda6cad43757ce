#ifndef BENCH_CALLFRAMEWORK_COMMON_H
#define BENCH_CALLFRAMEWORK_COMMON_H

#include <QByteArray>

// What the benchmark and its peers agree on. The raw and plain Qt echoes move exactly the bytes
// of our framework's echo(int) call and its reply, so every transport carries the same load.
namespace bench {

constexpr const char *ServiceName = "com.vux.bench.echo";
constexpr const char *DBusService = "com.vux.bench.echo";
constexpr const char *DBusPath = "/echo";
constexpr const char *DBusInterface = "com.vux.bench.Echo";

// CallWithReply "echo" with one Int32: marker, kind, call id, name and its 0x00, tag and four
// bytes, closing 0x00.
inline QByteArray requestBytes()
{
    return QByteArray::fromHex("45bfd7a3"
                               "00"
                               "0100"
                               "6563686f00"
                               "052a000000"
                               "00");
}
// ReturnValue of that call: marker, kind 3, call id, success, tag and four bytes.
inline QByteArray replyBytes()
{
    return QByteArray::fromHex("45bfd7a3"
                               "03"
                               "0100"
                               "01"
                               "052a000000");
}
constexpr int RequestSize = 18;
constexpr int ReplySize = 13;

} // namespace bench

#endif
