// The device information map: text keys to text values in the order in which
// the keys arrived; a later duplicate replaces the value in the first position.
#pragma once

#include <optional>
#include <utility>

#include <QList>
#include <QString>

namespace kiv {

class DeviceInfo {
public:
    void insert(const QString &key, const QString &value) {
        for (auto &item : items_) {
            if (item.first == key) {
                item.second = value;
                return;
            }
        }
        items_.append({key, value});
    }
    bool contains(const QString &key) const { return value(key).has_value(); }
    std::optional<QString> value(const QString &key) const {
        for (const auto &item : items_)
            if (item.first == key) return item.second;
        return std::nullopt;
    }
    const QList<std::pair<QString, QString>> &items() const { return items_; }
    bool isEmpty() const { return items_.isEmpty(); }
    qsizetype size() const { return items_.size(); }
    bool operator==(const DeviceInfo &o) const { return items_ == o.items_; }

private:
    QList<std::pair<QString, QString>> items_;
};

}  // namespace kiv
