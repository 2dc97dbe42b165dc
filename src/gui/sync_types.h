#pragma once
// Values that travel between threads inside a QVariant: the result of a sync
// pass and the account details.
#include <QMetaType>
#include <QVariant>
#include <map>
#include <string>

#include "sync/sync_engine.h"

Q_DECLARE_METATYPE(pelk::SyncResult)

namespace pelk::gui {

using AccountMap = std::map<std::string, std::string>;

QVariant account_to_variant(const AccountMap& account);
// Every value as text; null values dropped.
AccountMap account_from_variant(const QVariant& value);

}  // namespace pelk::gui
