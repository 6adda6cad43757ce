#ifndef TESTS_OWNSETTINGS_H
#define TESTS_OWNSETTINGS_H

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

// A main() for a test whose settings live in a directory of their own. The directory is set
// before the first QSettings of the process, which fixes where settings are read.
#define TEST_MAIN_WITH_OWN_SETTINGS(TestObject)                                                    \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QTemporaryDir config;                                                                      \
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());                                   \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#endif
