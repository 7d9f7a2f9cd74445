#pragma once

#include <QLoggingCategory>
#include <QString>

#include <functional>

namespace hlv::Log {

// The logging category "<bundle identifier>.<category>" (fallback identifier "app.halvane.mac").
// Categories live for the whole process.
const QLoggingCategory& category(const char* name);

// The bundle identifier that names the categories; set once at start, before the first record
// (a category already made keeps its name). Empty means the fallback.
void setSubsystem(const QString& bundleIdentifier);

// One single-line key=value record.
void info(const char* category, const QString& record);
void warning(const char* category, const QString& record);
void error(const char* category, const QString& record);

// Tests observe records here; the sink is called before the record is logged.
using Sink = std::function<void(const QString& category, QtMsgType type, const QString& record)>;
void setSinkForTesting(Sink sink);

} // namespace hlv::Log
