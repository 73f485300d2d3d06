#pragma once

// Deadlines for tests that wait for a condition. A generous deadline costs nothing when the test
// passes and keeps it green on a busy or small machine; the environment variable
// CORVANE_TEST_TIME_SCALE (a factor, default 1) stretches every one of them for slower machines.

#include <QtGlobal>
#include <QtTest/QTest>

namespace CorvaneTest {

inline double timeScale()
{
    bool ok = false;
    const double scale = qEnvironmentVariable("CORVANE_TEST_TIME_SCALE").toDouble(&ok);
    return ok && scale > 0 ? scale : 1.0;
}

// A deadline in milliseconds, scaled; the default suits a condition that normally holds within
// milliseconds.
inline int deadline(int milliseconds = 30000)
{
    return int(milliseconds * timeScale());
}

} // namespace CorvaneTest

// The expression is evaluated again and again until it holds: it must have no side effect.
#define CORVANE_TRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, CorvaneTest::deadline())
#define CORVANE_TRY_VERIFY2(expr, message)                                                         \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, message, CorvaneTest::deadline())
#define CORVANE_TRY_COMPARE(expr, expected)                                                        \
    QTRY_COMPARE_WITH_TIMEOUT(expr, expected, CorvaneTest::deadline())
// For a condition that takes long even on an idle machine: the deadline in milliseconds, scaled.
#define CORVANE_TRY_VERIFY_WITHIN(expr, milliseconds)                                              \
    QTRY_VERIFY_WITH_TIMEOUT(expr, CorvaneTest::deadline(milliseconds))
#define CORVANE_TRY_COMPARE_WITHIN(expr, expected, milliseconds)                                   \
    QTRY_COMPARE_WITH_TIMEOUT(expr, expected, CorvaneTest::deadline(milliseconds))
