#pragma once

#include <QStandardPaths>
#include <QtTest>

// Like QTEST_MAIN, but with Qt's test mode on before anything asks for a standard location, so no
// test ever reads or writes the user's real settings or caches.
#define KESTROVA_TEST_MAIN(TestClass)         \
  int main(int argc, char** argv) {           \
    QStandardPaths::setTestModeEnabled(true); \
    QApplication app(argc, argv);             \
    app.setAttribute(Qt::AA_Use96Dpi, true);  \
    TestClass test;                           \
    QTEST_SET_MAIN_SOURCE_PATH                \
    return QTest::qExec(&test, argc, argv);   \
  }
