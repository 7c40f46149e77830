#pragma once

#include "ui/media/gif_search.h"
#include "ui/components/view_model.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

namespace tolvic {

class TimerHandle;

// The GIF picker's state: the trending GIFs at first, the search for the typed text 350 ms after
// the last key (on the program's clock), more of the same list when the view reaches its end.
// A failing request logs "Error while selecting giphy" and shows "Unable to load GIPHY picker.".
class GifPickerViewModel : public tolvic::ViewModel {
    Q_OBJECT
    QML_ELEMENT
    // Maps {id, title, url}.
    Q_PROPERTY(QVariantList results READ resultEntries NOTIFY resultsChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY resultsChanged)

public:
    using SearchFunction = std::function<QCoro::Task<std::vector<GifResult>>(QString query, int offset)>;
    static constexpr std::chrono::milliseconds kDebounce{350};

    explicit GifPickerViewModel(QObject *parent = nullptr);
    // Tests give the search.
    GifPickerViewModel(SearchFunction search, QObject *parent = nullptr);
    ~GifPickerViewModel() override;

    const std::vector<GifResult> &results() const { return m_results; }
    QVariantList resultEntries() const;
    bool isLoading() const { return m_loading; }

    // The sheet opened: the trending GIFs (or the current query's) from the start.
    Q_INVOKABLE void open();
    Q_INVOKABLE void queryChanged(const QString &text);
    // The view reached the end of the list.
    Q_INVOKABLE void loadMore();

    // Used by the request task.
    void finish(int generation, bool append, std::optional<std::vector<GifResult>> results);

signals:
    void resultsChanged();

protected:
    void onClose() override;

private:
    void run(bool append);

    SearchFunction m_search;
    QString m_mediaBase;
    QString m_query;
    std::unique_ptr<TimerHandle> m_timer;
    std::vector<GifResult> m_results;
    bool m_loading = false;
    bool m_exhausted = false;
    int m_generation = 0;
};

} // namespace tolvic
