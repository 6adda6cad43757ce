#ifndef ZCTL_EXITCODES_H
#define ZCTL_EXITCODES_H

// What zctl's exit status tells a script.
enum ExitCode : int {
    ExitSuccess = 0,
    // The service answered the call with a failure reply.
    ExitFailureReply = 1,
    ExitBadArguments = 2,
    // Connected, but no answer came: time-out, or the service closed the connection.
    ExitNoAnswer = 3,
    // The service (or the busy table) could not be reached at all.
    ExitNoConnection = 4
};

#endif
