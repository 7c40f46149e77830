#pragma once

#include "backend/database/tables.h"
#include "ui/conversation/message_row_view_model.h"

#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tolvic {

// The GIF row of a message; absent at first and when none exists.
struct GiphyMessageState {
    std::optional<GiphyMessage> giphy;
    bool operator==(const GiphyMessageState &) const = default;
};

// The location row of a message; absent at first and when none exists.
struct LocationMessageState {
    std::optional<MyLocationMessage> location;
    bool operator==(const LocationMessageState &) const = default;
};

// The GIF bubble's view model: follows the message's GIF row live and gives the GIF's media
// address under the configured media base (none for an id that is not a GIF id); the bubble
// burns the message when its countdown ends.
class GiphyMessageViewModel : public tolvic::MessageRowViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasRow READ hasRow NOTIFY stateChanged)
    Q_PROPERTY(QString giphyId READ giphyId NOTIFY stateChanged)
    // Empty when the row is missing or its id cannot name a GIF.
    Q_PROPERTY(QUrl mediaUrl READ mediaUrl NOTIFY stateChanged)

public:
    explicit GiphyMessageViewModel(QObject *parent = nullptr);
    ~GiphyMessageViewModel() override;

    const GiphyMessageState &state() const { return m_state; }
    bool hasRow() const { return m_state.giphy.has_value(); }
    QString giphyId() const { return m_state.giphy ? m_state.giphy->giphy : QString(); }
    QUrl mediaUrl() const;

signals:
    void stateChanged();

protected:
    LiveQuery watch(MessageReads &reads) override;

private:
    GiphyMessageState m_state;
    QString m_mediaBase;
};

// The location bubble's view model: follows the message's location row live. A point that is
// not finite or out of range is not shown (`isValid` false) and causes no tile request.
class LocationMessageViewModel : public tolvic::MessageRowViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasRow READ hasRow NOTIFY stateChanged)
    Q_PROPERTY(bool isValid READ isValid NOTIFY stateChanged)
    Q_PROPERTY(double latitude READ latitude NOTIFY stateChanged)
    Q_PROPERTY(double longitude READ longitude NOTIFY stateChanged)

public:
    explicit LocationMessageViewModel(QObject *parent = nullptr);
    ~LocationMessageViewModel() override;

    const LocationMessageState &state() const { return m_state; }
    bool hasRow() const { return m_state.location.has_value(); }
    bool isValid() const;
    double latitude() const { return isValid() ? m_state.location->lat : 0; }
    double longitude() const { return isValid() ? m_state.location->lon : 0; }

signals:
    void stateChanged();

protected:
    LiveQuery watch(MessageReads &reads) override;

private:
    LocationMessageState m_state;
};

} // namespace tolvic
