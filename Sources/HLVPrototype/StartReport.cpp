#include "HLVPrototype/StartReport.h"

#include "HLVInstall/StartHandshake.h"

#include <QCoreApplication>

namespace hlv {

void StartReport::quitOnRequest() {
    start_handshake::reportQuitting();
    QCoreApplication::quit();
}

} // namespace hlv
