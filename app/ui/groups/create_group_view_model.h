#pragma once

#include "ui/components/view_model.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tolvic {

class ConversationRepository;

// The create-group dialog's state: the search text and group name (both trimmed), the picture
// (already re-encoded), the ticked contacts in the order ticked, and whether creation runs.
struct CreateGroupState {
    QString filter;
    QString title;
    std::optional<QByteArray> profilePicture;
    QStringList selectedUserIds;
    bool isCreating = false;

    bool operator==(const CreateGroupState &) const = default;
    QString toString() const;
};
std::size_t qHash(const CreateGroupState &state, std::size_t seed = 0);

// The create-group dialog's view model (CreateGroupCubit): at most 25 contacts besides the
// creator; creating makes the group on the server, then uploads its picture. One creation at a
// time: a second press while one runs creates nothing.
class CreateGroupViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString filter READ filter NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(bool hasProfilePicture READ hasProfilePicture NOTIFY stateChanged)
    Q_PROPERTY(QImage profilePictureImage READ profilePictureImage NOTIFY stateChanged)
    Q_PROPERTY(QStringList selectedUserIds READ selectedUserIds NOTIFY stateChanged)
    Q_PROPERTY(bool isCreating READ isCreating NOTIFY stateChanged)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY stateChanged)

public:
    static constexpr int kMaxSelectedContacts = 25;

    // Takes the conversation repository from the service registry.
    explicit CreateGroupViewModel(QObject *parent = nullptr);
    CreateGroupViewModel(std::shared_ptr<ConversationRepository> conversations, QObject *parent = nullptr);
    ~CreateGroupViewModel() override;

    const CreateGroupState &state() const { return m_state; }
    QString filter() const { return m_state.filter; }
    QString title() const { return m_state.title; }
    bool hasProfilePicture() const { return m_state.profilePicture.has_value(); }
    QImage profilePictureImage() const { return m_preview; }
    QStringList selectedUserIds() const { return m_state.selectedUserIds; }
    bool isCreating() const { return m_state.isCreating; }
    // At least one contact ticked, a name, and no creation running.
    bool canCreate() const { return !m_state.selectedUserIds.isEmpty() && !m_state.title.isEmpty() && !m_state.isCreating; }

    Q_INVOKABLE void updateFilter(const QString &text);
    Q_INVOKABLE void updateTitle(const QString &text);
    void updateProfilePicture(std::optional<QByteArray> bytes);
    // From the picture picker: the re-encoded bytes and their preview.
    Q_INVOKABLE void setPicture(const QByteArray &bytes, const QImage &preview);
    Q_INVOKABLE void removePicture() { updateProfilePicture(std::nullopt); }
    // The picked file could not be read as a picture: logged, and said while the dialog is open.
    Q_INVOKABLE void pictureFailed(const QString &error);
    // Ticks the contact when it is not ticked, unticks it otherwise (the flag is not used); a
    // 26th contact shows "Cannot add more than 25 members to a group" and is not ticked.
    Q_INVOKABLE void updateUserIdSelection(const QString &userId, bool ticked = true);
    // The new group's id, or none when nothing was created (also when a creation already runs).
    QCoro::Task<std::optional<QString>> createGroup();
    // The create button: creates, and on success (dialog still open) emits groupCreated.
    Q_INVOKABLE void create();

signals:
    void stateChanged();
    // Created: the dialog closes, shows "Group created successfully" and selects the group.
    void groupCreated(const QString &conversationId);

private:
    void emitState(CreateGroupState next);

    std::shared_ptr<ConversationRepository> m_conversations;
    CreateGroupState m_state;
    QImage m_preview;
};

} // namespace tolvic
