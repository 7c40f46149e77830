/*
 * Runs GIF searches for a picker and keeps their results. Typing goes through a debounce timer,
 * while open() and loadMore() ask at once; all three end in run(), which starts a detached request
 * and hands its outcome to finish(). A generation number, raised by run() and onClose(), tells
 * finish() whether an answer is still wanted. Both run() and finish() signal resultsChanged(),
 * which covers the loading flag as well as the list.
 */
#include "ui/composer/gif_picker_view_model.h"

#include "backend/async/clock.h"
#include "backend/async/detached.h"
#include "backend/logger.h"
#include "backend/service_endpoints.h"
#include "ui/components/screen_context.h"
#include "ui/components/toasts.h"

#include <QPointer>

namespace tolvic {

namespace {

// The results, or nothing when the search failed (logged here).
QCoro::Task<std::optional<std::vector<GifResult>>> requestTask(GifPickerViewModel::SearchFunction search, QString query, int offset)
{
    // A failure becomes an empty optional instead of an exception, so the caller still reaches
    // finish() and the loading flag is cleared. `search` is taken by value, which keeps the
    // callable in this coroutine's frame while its task is awaited.
    std::optional<std::vector<GifResult>> results;
    try {
        QCoro::Task<std::vector<GifResult>> searching = search(std::move(query), offset);
        results = co_await std::move(searching);
    } catch (...) {
        logger().e(QStringLiteral("Error while selecting giphy"), describeException(std::current_exception()));
    }
    co_return results;
}

} // namespace

GifPickerViewModel::GifPickerViewModel(QObject *parent)
    : GifPickerViewModel(
        [](QString query, int offset) -> QCoro::Task<std::vector<GifResult>> {
            const ServiceEndpoints endpoints = serviceEndpoints();
            QCoro::Task<std::vector<GifResult>> searching =
                gif_search::search(endpoints.gifSearchBaseUrl, endpoints.gifApiKey, std::move(query), offset, programUserAgent());
            std::vector<GifResult> results = co_await std::move(searching);
            co_return results;
        },
        parent)
{
}

GifPickerViewModel::GifPickerViewModel(SearchFunction search, QObject *parent)
    : ViewModel(parent)
    , m_search(std::move(search))
    , m_mediaBase(serviceEndpoints().gifMediaBaseUrl)
{
}

GifPickerViewModel::~GifPickerViewModel() = default;

void GifPickerViewModel::onClose()
{
    m_timer.reset();
    ++m_generation;
}

QVariantList GifPickerViewModel::resultEntries() const
{
    QVariantList out;
    for (const GifResult &result : m_results) {
        out.append(QVariantMap{{QStringLiteral("id"), result.id},
                               {QStringLiteral("title"), result.title},
                               {QStringLiteral("url"), gif_search::mediaUrl(m_mediaBase, result.id).value_or(QUrl())}});
    }
    return out;
}

void GifPickerViewModel::open()
{
    if (isClosed())
        return;
    m_timer.reset();
    run(false);
}

void GifPickerViewModel::queryChanged(const QString &text)
{
    if (isClosed())
        return;
    m_query = text.trimmed();
    // A timer callback, not async work: it checks the view model it may outlive.
    QPointer<GifPickerViewModel> self(this);
    // Each key replaces the timer and starts the wait anew: keys at 0, 200 and 400 ms lead to one
    // search at 750 ms.
    m_timer = screenClock().startTimer(kDebounce, false, [self] {
        if (self)
            self->run(false);
    });
}

void GifPickerViewModel::loadMore()
{
    if (isClosed() || m_loading || m_exhausted || m_results.empty() || int(m_results.size()) >= gif_search::kMaxResults * 4)
        return;
    run(true);
}

void GifPickerViewModel::run(bool append)
{
    m_timer.reset();
    if (isClosed() || !m_search)
        return;
    if (!append)
        m_exhausted = false;
    m_loading = true;
    emit resultsChanged();
    // The captures are fixed here, before the request first waits: later typing can't change its
    // query, and raising the generation outdates any earlier request. With 40 results held, an
    // append asks from offset 40.
    startDetached(
        this,
        [this, search = m_search, query = m_query, offset = append ? int(m_results.size()) : 0, generation = ++m_generation,
         append]() -> GuardedTask {
            std::optional<std::vector<GifResult>> results = co_await requestTask(search, query, offset);
            finish(generation, append, std::move(results));
        },
        QStringLiteral("Error while selecting giphy"));
}

void GifPickerViewModel::finish(int generation, bool append, std::optional<std::vector<GifResult>> results)
{
    // Only the newest request counts.
    if (isClosed() || generation != m_generation)
        return;
    // An outdated answer has returned above without clearing this flag, which by then belongs to
    // the newer request.
    m_loading = false;
    if (!results) {
        showErrorToast(QStringLiteral("Unable to load GIPHY picker."));
    } else if (append) {
        if (results->empty())
            m_exhausted = true;
        for (GifResult &result : *results) {
            // Pages may overlap: holding a and b, a page of b and c leaves a, b, c.
            const bool known = std::any_of(m_results.begin(), m_results.end(), [&](const GifResult &r) { return r.id == result.id; });
            if (!known)
                m_results.push_back(std::move(result));
        }
    } else {
        m_results = std::move(*results);
    }
    emit resultsChanged();
}

} // namespace tolvic
