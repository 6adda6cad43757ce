/*
 * Holds the help texts of zctl and picks one by command name. Each text is a raw string literal,
 * so quotes, parentheses and backslashes stand as written. The tool's text joins three adjacent
 * literals around the macro DISSECTOR_INSTALLED_PATH, which the build defines, into one array. The
 * texts state defaults, limits and exit statuses as plain numbers and names; none is taken from
 * the constants the commands use, so a change to one of those must be made here as well.
 */
#include "tools/zctl/help.h"

namespace {

// The exit statuses listed here must match the ExitCode values, since scripts read them. The --tcp
// paragraph ends with a path that comes from the build macro, not from the text.
const char ToolHelp[]
    = R"zctl(Usage: zctl [--socket-dir DIR] [--tcp] [-v] COMMAND [OPTIONS] [ARGS...]

Talks to the backend's services through their call framework.

Commands:
  call SERVICE METHOD [ARG...]   call a slot of a service and print what it returns
  monitor SERVICE SIGNATURE...   print signals of a service as they arrive
  busy                           print the busy table and any wait cycle in it
  ping SERVICE                   check that a service answers, print the round trip

SERVICE is a short name such as database (com.vux.zoru.database) or a full name.
"zctl COMMAND --help" describes a command.

Options:
  --socket-dir DIR   directory of the services' sockets; default: "socketDir" of the
                     backend's shared settings (kelvo/database.conf), else /tmp
  --tcp              connect over loopback TCP, to the port in DIR/SERVICE.port; default:
                     TCP when "socketType" of the shared settings is "tcp". Such traffic
                     can be captured on lo and decoded by Wireshark or tshark, which load
                     the call framework's dissector that the cloudctrl package installs:
                     )zctl" DISSECTOR_INSTALLED_PATH R"zctl(
  -v, --verbose      show the call framework's own log lines on standard error
  -h, --help         show this help
  --version          show the version of zctl (that of the cloudctrl package)

Exit status:
  0  success
  1  the service answered the call with a failure
  2  bad arguments
  3  no answer: the service did not reply in time or closed the connection
  4  no connection: the service or the busy table could not be reached
)zctl";

// The type prefixes are parsed by ValueText and the argument limit is checked against
// MaxCallValues in runCall; the default time-out printed here is a written number, while runCall
// takes its own from the framework's constant.
const char CallHelp[]
    = R"zctl(Usage: zctl call [--no-reply] [--json] [--timeout MS] SERVICE METHOD [ARG...]

Calls METHOD of SERVICE and prints the value it returns, or nothing for a slot that
returns nothing. The service finds its slot by METHOD and the types of the arguments, so
every argument names its type as TYPE:VALUE. At most 10 arguments.

Types:
  s:TEXT                        QString
  b8:TEXT                       QByteArray holding the bytes of TEXT
  hex:0a0b                      QByteArray given in hexadecimal
  i8:N  i16:N  i32:N  i64:N     char, short, int, qlonglong (decimal, or hex after 0x)
  u8:N  u16:N  u32:N  u64:N     uchar, ushort, uint, qulonglong
  bool:true  bool:false         bool (1 and 0 too)
  double:2.5                    double
  ints:1,2,3                    QList<int>; also ints:[1,2,3]; "ints:" is empty
  strings:a,b                   QStringList; strings:["a,b","c"] for commas; "strings:"
                                is empty
  id:ABCDEF012345/ch0003        InternalId
  smap:{"key":"value"}          QMap<QString,QString>, a JSON object of strings
  vmap:{"key":"value"}          QVariantMap, a JSON object of strings (the wire carries
                                text only)
The long names work too: string16, string8, int8 ... uint64, intlist, stringlist,
internalid, stringmap, variantmap. A value is printed in this same form, so it can be
passed back as an argument.

Options:
  --no-reply     send the call without asking for a reply; prints nothing
  --json         print the value as JSON: {"type":"int32","value":-5}
  --timeout MS   how long to wait for the reply (default 1200000, the framework's own
                 limit for blocking calls)

Example:
  zctl call database getConfigValue s:language
)zctl";

// The parameter types listed must be names that the monitor's signature check accepts, namely
// those that SocketArgument::typeName gives for each value type.
const char MonitorHelp[] = R"zctl(Usage: zctl monitor [--json] [--count N] SERVICE SIGNATURE...

Subscribes to signals of SERVICE and prints each one as it arrives, one line per signal:
the local time, the signature and the typed values (in the form of "zctl call --help").
Runs until interrupted (Ctrl-C).

A SIGNATURE is the signal's name and parameter types as the service emits it, for example
"configValueChanged(QString, QString, bool)". Parameter types: QString QByteArray char
short int qlonglong uchar ushort uint qulonglong bool QList<int> QStringList InternalId
double QMap<QString,QString> QVariantMap.

Options:
  --json      print each signal as one JSON object per line
  --count N   end after N signals
)zctl";

// The default segment name here is written out, while runBusy takes its default from
// SocketTracker::DefaultSegmentName.
const char BusyHelp[] = R"zctl(Usage: zctl busy [--segment NAME]

Prints the busy table that the backend's processes share: each module, whether it is busy
in a blocking call and the module it waits for; then every wait cycle, a ring of modules
waiting for each other that stalls them all until their calls time out.

Options:
  --segment NAME   shared memory segment of the table (default zoru_sockettracker)
)zctl";

// The default of 5000 matches the constant that runPing uses; the method name quoted here must
// match the one runPing sends, or the log line it describes changes.
const char PingHelp[] = R"zctl(Usage: zctl ping [--timeout MS] SERVICE

Checks that SERVICE answers and prints the round trip. No method of the service runs:
zctl calls "zctl.ping", a name no slot can have, and times the failure reply that the
service sends from its event loop. The service logs it as "invalid signature zctl.ping()".

Options:
  --timeout MS   how long to wait for the answer (default 5000)
)zctl";

} // namespace

// Names are compared byte for byte, so an empty or unknown command gets the tool's text. The
// pointer refers to a static array and stays valid for the whole run.
const char *helpText(const QByteArray &command)
{
    if (command == "call")
        return CallHelp;
    if (command == "monitor")
        return MonitorHelp;
    if (command == "busy")
        return BusyHelp;
    if (command == "ping")
        return PingHelp;
    return ToolHelp;
}
