/* Preloaded into a process under test: every syslog call is appended to the file named by
 * SYSLOGTAP_FILE as one record "<priority>\t<text>\n" (line feeds in the text as "\n"), so a
 * test can read the exact priority and text that the process handed to syslog. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static void tap(int priority, const char *format, va_list ap)
{
    const char *path = getenv("SYSLOGTAP_FILE");
    if (!path)
        return;
    char text[65536];
    vsnprintf(text, sizeof text, format, ap);
    /* Escape line feeds and backslashes so every record stays on one line. */
    char record[2 * sizeof text + 32];
    int n = snprintf(record, 32, "%d\t", priority);
    for (const char *p = text; *p && n < (int)sizeof record - 3; ++p) {
        if (*p == '\n') {
            record[n++] = '\\';
            record[n++] = 'n';
        } else if (*p == '\\') {
            record[n++] = '\\';
            record[n++] = '\\';
        } else {
            record[n++] = *p;
        }
    }
    record[n++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = write(fd, record, (size_t)n);
    (void)written;
    close(fd);
}

void openlog(const char *ident, int option, int facility)
{
    (void)ident;
    (void)option;
    (void)facility;
}

void closelog(void) { }

void vsyslog(int priority, const char *format, va_list ap)
{
    tap(priority, format, ap);
}

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    tap(priority, format, ap);
    va_end(ap);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    (void)flag;
    va_list ap;
    va_start(ap, format);
    tap(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list ap)
{
    (void)flag;
    tap(priority, format, ap);
}
