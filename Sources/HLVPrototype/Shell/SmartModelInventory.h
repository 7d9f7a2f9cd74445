#pragma once

#include "HLVPrototype/Core/SmartLocalModel.h"

#include <QObject>
#include <QSet>

namespace hlv {

// What the settings window reads of the optional Smart Local models and asks of their manager.
class SmartModelInventory : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SmartModelInventory() override;

    // The installed models that can run.
    virtual QSet<SmartLocalModel> readyModels() const = 0;
    // Looks at the disk again and publishes what changed.
    virtual void refresh() = 0;

Q_SIGNALS:
    void changed();
};

} // namespace hlv
