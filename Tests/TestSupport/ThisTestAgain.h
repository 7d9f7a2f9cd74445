#pragma once

#include "SelfExecutable.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

namespace hlv::test {

// Starts this test executable again in `child`, with `environment`, to run only the test that runs
// now (in the role the environment gives it); its output merged, and unsharded, so that the one
// test runs.
inline void startThisTestAgain(QProcess& child, QProcessEnvironment environment) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QString::fromStdString(selfExecutable()),
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromLatin1(test->test_suite_name()), QString::fromLatin1(test->name()))});
}

} // namespace hlv::test
