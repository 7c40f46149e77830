#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tolvic {

// The desktop's notification service as the local notifications use it: a toast with a title,
// a body and an opaque payload that comes back when the user clicks it.
class NotificationPlatform {
public:
    struct Registration {
        QString appName;
        QString appUserModelId;
        QString toastActivatorGuid;
    };
    using ClickHandler = std::function<void(const QString &payload)>;

    virtual ~NotificationPlatform() = default;

    virtual QCoro::Task<> initialize(Registration registration, ClickHandler onClick) = 0;
    // The payload of the toast whose click started this process, if one did.
    virtual std::optional<QString> launchPayload() const = 0;
    virtual QCoro::Task<> show(int id, QString title, QString body, QString payload) = 0;
};

} // namespace tolvic
