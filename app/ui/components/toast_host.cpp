#include "ui/components/toast_host.h"

namespace tolvic {

namespace {

QPointer<ToastHost> &activeHost()
{
    static QPointer<ToastHost> host;
    return host;
}

QString titleOf(ToastHost::Kind kind)
{
    return kind == ToastHost::Success ? QStringLiteral("Success") : QStringLiteral("Error");
}

} // namespace

ToastHost::ToastHost(QObject *parent)
    : QAbstractListModel(parent)
{
}

ToastHost::~ToastHost() = default;

ToastHost *ToastHost::active()
{
    return activeHost().data();
}

void ToastHost::makeActive()
{
    activeHost() = this;
}

void ToastHost::show(Kind kind, const QString &message)
{
    const int row = static_cast<int>(m_toasts.size());
    beginInsertRows({}, row, row);
    m_toasts.append(Toast{m_nextId++, kind, message});
    endInsertRows();
    emit countChanged();
}

void ToastHost::dismiss(int id)
{
    for (int row = 0; row < m_toasts.size(); ++row) {
        if (m_toasts[row].id != id)
            continue;
        beginRemoveRows({}, row, row);
        m_toasts.removeAt(row);
        endRemoveRows();
        emit countChanged();
        return;
    }
}

QString ToastHost::messageAt(int row) const
{
    return row >= 0 && row < m_toasts.size() ? m_toasts[row].message : QString();
}

QString ToastHost::titleAt(int row) const
{
    return row >= 0 && row < m_toasts.size() ? titleOf(m_toasts[row].kind) : QString();
}

int ToastHost::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_toasts.size());
}

QVariant ToastHost::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto &toast = m_toasts[index.row()];
    switch (role) {
    case TitleRole:
        return titleOf(toast.kind);
    case MessageRole:
        return toast.message;
    case KindRole:
        return toast.kind;
    case IdRole:
        return toast.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> ToastHost::roleNames() const
{
    return {{TitleRole, "title"}, {MessageRole, "message"}, {KindRole, "kind"}, {IdRole, "toastId"}};
}

} // namespace tolvic
