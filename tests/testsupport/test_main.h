#pragma once

#include <QStandardPaths>
#include <QtTest>

// Like QTEST_MAIN, but with Qt's test mode on before anything asks for a standard location, so no
// test ever reads or writes the user's real settings or caches. The application object is the
// smallest one that the libraries the test links need.
#if defined(QT_WIDGETS_LIB)
#include <QApplication>
#define KESTROVA_TEST_APPLICATION QApplication
#elif defined(QT_GUI_LIB)
#include <QGuiApplication>
#define KESTROVA_TEST_APPLICATION QGuiApplication
#else
#include <QCoreApplication>
#define KESTROVA_TEST_APPLICATION QCoreApplication
#endif

#define KESTROVA_TEST_MAIN(TestClass)          \
  int main(int argc, char** argv) {            \
    QStandardPaths::setTestModeEnabled(true);  \
    KESTROVA_TEST_APPLICATION app(argc, argv); \
    app.setAttribute(Qt::AA_Use96Dpi, true);   \
    TestClass test;                            \
    QTEST_SET_MAIN_SOURCE_PATH                 \
    return QTest::qExec(&test, argc, argv);    \
  }
