/*
 * Turns zctl's arguments into a CommandLine. The first word that is not an option becomes the
 * command, and later words become its arguments. Each option is looked up in the Options table by
 * its name together with the command read so far. parseCommandLine walks the list once, using
 * findOption to match an option and applyOption to store it. It keeps only the first error and
 * reports it at the end, so --help or --version can still succeed.
 */
#include "tools/zctl/commandline.h"

#include <climits>

namespace {

enum class Arg { None, Value };

// One row per option and command; the same name may have a row for each command it belongs to.
struct KnownOption
{
    const char *name;
    const char *command; // nullptr for a global option
    Arg arg;
};

const KnownOption Options[] = {
    { "--socket-dir", nullptr, Arg::Value },
    { "--tcp", nullptr, Arg::None },
    { "--verbose", nullptr, Arg::None },
    { "-v", nullptr, Arg::None },
    { "--no-reply", "call", Arg::None },
    { "--json", "call", Arg::None },
    { "--timeout", "call", Arg::Value },
    { "--json", "monitor", Arg::None },
    { "--count", "monitor", Arg::Value },
    { "--segment", "busy", Arg::Value },
    { "--timeout", "ping", Arg::Value },
};

const char *const Commands[] = { "call", "monitor", "busy", "ping" };

bool isHelp(const QByteArray &arg)
{
    return arg == "--help" || arg == "-h";
}

// Accepts only plain digits from 1 to INT_MAX: "007" gives 7, while "", "+5", " 5", "0" and
// "3000000000" fail. On failure *value is left untouched.
bool parsePositive(const QByteArray &text, int *value)
{
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    // A leading "+" or blank would be taken by toLongLong; a number is digits only.
    for (const char c : text)
        ok = ok && c >= '0' && c <= '9';
    if (!ok || number < 1 || number > INT_MAX)
        return false;
    *value = int(number);
    return true;
}

// Later occurrences of an option overwrite earlier ones. Names this function does not handle are
// accepted without effect, since findOption has already matched them.
bool applyOption(const QByteArray &name, const QByteArray &value, CommandLine *line, QString *error)
{
    if (name == "--socket-dir") {
        if (value.isEmpty()) {
            *error = QStringLiteral("--socket-dir needs a directory");
            return false;
        }
        line->socketDirGiven = true;
        line->socketDir = QString::fromLocal8Bit(value);
    } else if (name == "--tcp") {
        line->tcp = true;
    } else if (name == "--verbose" || name == "-v") {
        line->verbose = true;
    } else if (name == "--no-reply") {
        line->noReply = true;
    } else if (name == "--json") {
        line->json = true;
    } else if (name == "--timeout") {
        if (!parsePositive(value, &line->timeoutMs)) {
            *error = QStringLiteral("--timeout needs a number of milliseconds from 1 to %1, not "
                                    "\"%2\"")
                         .arg(INT_MAX)
                         .arg(QString::fromLocal8Bit(value));
            return false;
        }
    } else if (name == "--count") {
        if (!parsePositive(value, &line->count)) {
            *error = QStringLiteral("--count needs a number of signals from 1 to %1, not \"%2\"")
                         .arg(INT_MAX)
                         .arg(QString::fromLocal8Bit(value));
            return false;
        }
    } else if (name == "--segment") {
        if (value.isEmpty()) {
            *error = QStringLiteral("--segment needs the name of a shared memory segment");
            return false;
        }
        line->segment = value;
    }
    return true;
}

// Returns the first matching row. A global row matches under any command, or none; a command row
// matches only under that command.
const KnownOption *findOption(const QByteArray &name, const QByteArray &command)
{
    for (const KnownOption &option : Options) {
        if (name == option.name && (!option.command || command == option.command))
            return &option;
    }
    return nullptr;
}

} // namespace

bool isCommand(const QByteArray &name)
{
    for (const char *command : Commands) {
        if (name == command)
            return true;
    }
    return false;
}

bool parseCommandLine(const QList<QByteArray> &args, CommandLine *line, QString *error)
{
    // Help wins over every other mistake on the line, so the first error is only kept until
    // the whole line has been seen.
    QString firstError;
    // Options listed in the Options table are matched against the command seen so far, so a
    // command's option placed before the command is unknown: "zctl --json call" fails and "zctl
    // call --json" works, while global options match in either place.
    const auto fail = [&firstError](const QString &text) {
        if (firstError.isEmpty())
            firstError = text;
    };
    bool commandKnown = false;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QByteArray &arg = args.at(i);
        // A lone "-" is a word, not an option, and after "--" every word is one, even "--help".
        if (optionsEnded || !arg.startsWith('-') || arg == "-") {
            // An unknown first word still becomes the command. Later words are then its arguments,
            // and only global options match under it.
            if (line->command.isEmpty()) {
                line->command = arg;
                commandKnown = isCommand(arg);
                if (!commandKnown)
                    fail(QStringLiteral("unknown command \"%1\"").arg(QString::fromLocal8Bit(arg)));
            } else {
                line->arguments.append(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (isHelp(arg)) {
            line->help = true;
            continue;
        }
        if (arg == "--version") {
            line->version = true;
            continue;
        }
        // "--timeout=500" is split at the first "="; "--timeout 500" takes the next argument.
        // "--timeout=" gives an empty value, which parsePositive rejects.
        const int equals = arg.indexOf('=');
        const QByteArray name = equals < 0 ? arg : arg.left(equals);
        const KnownOption *option = findOption(name, line->command);
        if (!option) {
            fail(QStringLiteral("unknown option %1").arg(QString::fromLocal8Bit(name)));
            continue;
        }
        QByteArray value;
        if (option->arg == Arg::Value) {
            if (equals >= 0) {
                value = arg.mid(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken even if it starts with "-", so in "--timeout --json"
                // the value "--json" is rejected as a number.
                value = args.at(++i);
            } else {
                fail(QStringLiteral("%1 needs a value").arg(QString::fromLocal8Bit(name)));
                continue;
            }
        } else if (equals >= 0) {
            fail(QStringLiteral("%1 takes no value").arg(QString::fromLocal8Bit(name)));
            continue;
        }
        QString optionError;
        if (!applyOption(name, value, line, &optionError))
            fail(optionError);
    }

    // "zctl call --bogus --help" and "zctl --help" succeed, while "zctl frob --help" fails with
    // the unknown command; error is left unset on success.
    if ((line->help || line->version) && (line->command.isEmpty() || commandKnown))
        return true;
    if (line->command.isEmpty())
        fail(QStringLiteral("no command given"));
    *error = firstError;
    return firstError.isEmpty();
}
