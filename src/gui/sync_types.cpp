/*
 * Converts account details between a string map and a QVariantMap held in a QVariant.
 */
#include "gui/sync_types.h"

#include <QVariantMap>

namespace pelk::gui {

QVariant account_to_variant(const AccountMap& account) {
    QVariantMap map;
    for (const auto& [key, value] : account) map.insert(QString::fromStdString(key), QString::fromStdString(value));
    return map;
}

AccountMap account_from_variant(const QVariant& value) {
    AccountMap account;
    const QVariantMap map = value.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // toString() on a null gives an empty text, which readers could not tell from a value that
        // is really empty.
        if (it.value().isNull()) continue;
        account[it.key().toStdString()] = it.value().toString().toStdString();
    }
    return account;
}

}  // namespace pelk::gui
