#include "support/ProcessTable.h"

#include <QProcess>

#include <gtest/gtest.h>

using velk::test::processArguments;
using velk::test::startShowingArguments;

// A program started by startShowingArguments is at once found by its
// command line, as the clearing of stray agents looks for it. With a bare
// waitForStarted about one start in a hundred on a quiet machine showed an
// empty command line at this point.
TEST(ProcessTable, AStartedProgramShowsItsArgumentsAtOnce)
{
    const QStringList arguments{QStringLiteral("30")};
    int empty = 0;
    int other = 0;
    for (int i = 0; i < 500; ++i) {
        QProcess process;
        ASSERT_TRUE(startShowingArguments(process, QStringLiteral("/bin/sleep"), arguments));
        const QStringList shown = processArguments(process.processId());
        if (shown.isEmpty())
            ++empty;
        else if (shown != QStringList{QStringLiteral("/bin/sleep")} + arguments)
            ++other;
        process.kill();
        ASSERT_TRUE(process.waitForFinished(10000));
    }
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(other, 0);
}

// A program that cannot start is no start.
TEST(ProcessTable, AProgramThatCannotStartIsNoStart)
{
    QProcess missing;
    EXPECT_FALSE(startShowingArguments(missing, QStringLiteral("/nonexistent/velk-program"), {}));
}
