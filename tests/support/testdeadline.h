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

// Wait until the expression holds, then check it as QVERIFY and QCOMPARE do. The expression is
// evaluated again and again meanwhile, so it must have no side effect. Unlike QTRY_*, a check
// that fails has waited its deadline once, not three times, so a failing program still ends
// within ctest's time-out and says why.
#define CORVANE_TRY_VERIFY_WITHIN(expr, milliseconds)                                              \
    do {                                                                                           \
        static_cast<void>(                                                                         \
            QTest::qWaitFor([&] { return bool(expr); }, CorvaneTest::deadline(milliseconds)));     \
        QVERIFY(expr);                                                                             \
    } while (false)
#define CORVANE_TRY_VERIFY2_WITHIN(expr, message, milliseconds)                                    \
    do {                                                                                           \
        static_cast<void>(                                                                         \
            QTest::qWaitFor([&] { return bool(expr); }, CorvaneTest::deadline(milliseconds)));     \
        QVERIFY2(expr, message);                                                                   \
    } while (false)
#define CORVANE_TRY_COMPARE_WITHIN(expr, expected, milliseconds)                                   \
    do {                                                                                           \
        static_cast<void>(QTest::qWaitFor([&] { return bool((expr) == (expected)); },              \
                                          CorvaneTest::deadline(milliseconds)));                   \
        QCOMPARE(expr, expected);                                                                  \
    } while (false)
// The deadline for a condition that normally holds within milliseconds.
#define CORVANE_TRY_VERIFY(expr) CORVANE_TRY_VERIFY_WITHIN(expr, 30000)
#define CORVANE_TRY_VERIFY2(expr, message) CORVANE_TRY_VERIFY2_WITHIN(expr, message, 30000)
#define CORVANE_TRY_COMPARE(expr, expected) CORVANE_TRY_COMPARE_WITHIN(expr, expected, 30000)
