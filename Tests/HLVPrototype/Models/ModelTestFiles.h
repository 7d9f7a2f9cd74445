/*
 * Generates repeatable file contents for tests and moves them to and from disk.
 */
#pragma once

#include "TestSupport/Sha256Hex.h"
#include "TestSupport/TestHelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <functional>

namespace hlv::test {

// Contents built at run time, different for every name.
inline QByteArray contentsFor(const QString& name, int size) {
    QByteArray bytes;
    const QByteArray seed = name.toUtf8();
    bytes.reserve(size);
    // Each pass over the name adds one more to its bytes, so "ab" with size 5 gives "abbcc"; the
    // name must not be empty.
    for (int i = 0; i < size; ++i)
        bytes.append(static_cast<char>(seed.at(i % seed.size()) + i / seed.size()));
    return bytes;
}

// A failed ASSERT returns only from this helper, so the caller keeps running.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    // An unopenable file and an empty one give the same result.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace hlv::test
