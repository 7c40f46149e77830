#include "backend/graphql/graphql_client.h"

#include "backend/async/clock.h"
#include "backend/graphql/server_address.h"
#include "backend/server_exceptions.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <deque>
#include <optional>

namespace tolvic {

namespace {

GraphQLClient::RawResult linkFailure(std::exception_ptr error)
{
    LinkException link;
    link.originalException = std::move(error);
    OperationException failure;
    failure.linkException = std::move(link);
    GraphQLClient::RawResult result;
    result.exception = std::move(failure);
    return result;
}

template<typename E>
GraphQLClient::RawResult linkFailure(const QString &text)
{
    return linkFailure(std::make_exception_ptr(E(text)));
}

GraphQLClient::RawResult dataResult(graphql::Json data)
{
    GraphQLClient::RawResult result;
    result.data = std::move(data);
    return result;
}

std::vector<GraphQLError> readErrors(const graphql::Json &errors)
{
    std::vector<GraphQLError> out;
    for (const graphql::Json &error : errors) {
        GraphQLError item;
        if (error.is_object()) {
            const graphql::Json &message = graphql::valueAt(error, "message");
            if (message.is_string())
                item.message = QString::fromStdString(message.get<std::string>());
            const graphql::Json &extensions = graphql::valueAt(error, "extensions");
            if (extensions.is_object())
                item.extensions = extensions;
        }
        out.push_back(std::move(item));
    }
    return out;
}

// How often an answer that is arriving is checked against the floor.
constexpr std::chrono::milliseconds kPaceCheck{500};
// The floor is halved at most this often: one byte a second.
constexpr int kMaxHalvings = 10;

qsizetype floorAfter(qsizetype rate, int halvings)
{
    return std::max<qsizetype>(1, rate >> halvings);
}

// What is known of one answer while it arrives.
struct AnswerWatch {
    QByteArray body;
    bool timedOut = false;
    bool tooLarge = false;
    bool tooSlow = false;
    // The floor this request and its answer are held to, and how often it had been halved for it.
    qsizetype floor = 0;
    int halvings = 0;
    qsizetype requestBytes = 0;
    // The answer's headers or first bytes came.
    bool began = false;
    // (when, bytes received by then), once the answer began, oldest first: the first is the last
    // one that lies at least a window back.
    std::deque<std::pair<std::chrono::milliseconds, qsizetype>> samples;
    // The fewest bytes a second that a full window brought; none before a window was full.
    std::optional<qsizetype> slowestRate;
    std::unique_ptr<TimerHandle> silence;
    std::unique_ptr<TimerHandle> pace;
};

// Turns a finished reply, whose body was read into `watch`, into data, server errors or a link
// failure.
GraphQLClient::RawResult interpretReply(QNetworkReply &reply, AnswerWatch &watch, std::chrono::milliseconds timeout,
                                        qsizetype maxAnswerBytes, std::chrono::milliseconds paceWindow)
{
    if (watch.timedOut) {
        return linkFailure<TimeoutException>(QStringLiteral("The server sent nothing for %1 seconds").arg(timeout.count() / 1000.0));
    }
    if (watch.tooSlow && !watch.began) {
        return linkFailure(std::make_exception_ptr(
            SlowAnswerException(QStringLiteral("The server did not answer a request of %1 bytes in the time %2 bytes a second need")
                                    .arg(watch.requestBytes)
                                    .arg(watch.floor),
                                std::move(watch.body))));
    }
    if (watch.tooSlow) {
        return linkFailure(std::make_exception_ptr(
            SlowAnswerException(QStringLiteral("The server's answer came slower than %1 bytes a second for %2 seconds")
                                    .arg(watch.floor)
                                    .arg(paceWindow.count() / 1000.0),
                                std::move(watch.body))));
    }
    if (watch.tooLarge) {
        return linkFailure(std::make_exception_ptr(AnswerTooLargeException(
            QStringLiteral("The server's answer is larger than %1 bytes").arg(maxAnswerBytes), std::move(watch.body))));
    }
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() == 413)
        return linkFailure<RequestTooLargeException>(QStringLiteral("The server answered with HTTP status 413: the request is too large"));
    if (status.isValid() && status.toInt() >= 300)
        return linkFailure<HttpClientException>(QStringLiteral("The server answered with HTTP status %1").arg(status.toInt()));
    if (reply.error() != QNetworkReply::NoError)
        return linkFailure<SocketException>(reply.errorString());
    if (!status.isValid())
        return linkFailure<HttpClientException>(QStringLiteral("The server gave no HTTP answer"));

    return GraphQLClient::readAnswer(watch.body);
}

// The time an HTTP answer names in its Date header (the fixed form every server sends, always in
// GMT); none when it names none that reads.
std::optional<QDateTime> answerDate(const QNetworkReply &reply)
{
    const QString text = QString::fromLatin1(reply.rawHeader("Date")).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QDateTime date = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!date.isValid())
        return std::nullopt;
    date.setTimeSpec(Qt::UTC);
    return date;
}

std::string cacheKey(const GraphQLDocument *document, const graphql::Json &variables)
{
    return std::string(document->operationName) + '\n' + variables.dump();
}

} // namespace

GraphQLClient::GraphQLClient(Config config)
    : GraphQLClient(std::move(config), std::make_shared<Cache>(), std::make_shared<Pace>())
{
}

GraphQLClient::GraphQLClient(Config config, std::shared_ptr<Cache> cache, std::shared_ptr<Pace> pace)
    : m_config(std::move(config))
    , m_cache(std::move(cache))
    , m_pace(std::move(pace))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    if (!isAllowedServerAddress(m_config.gatewayUrl))
        throw TextException(QStringLiteral("The server address must use https, or http to this machine"));
    if (!m_config.wsUrl.isEmpty() && !isAllowedServerAddress(m_config.wsUrl))
        throw TextException(QStringLiteral("The websocket address must use wss, or ws to this machine"));
    if (!m_config.clock)
        m_config.clock = &Clock::system();
    m_network->setAutoDeleteReplies(false);
}

GraphQLClient::~GraphQLClient() = default;

std::shared_ptr<GraphQLClient> GraphQLClient::withTimeout(std::chrono::milliseconds timeout) const
{
    Config config = m_config;
    config.timeout = timeout;
    return std::shared_ptr<GraphQLClient>(new GraphQLClient(std::move(config), m_cache, m_pace));
}

std::shared_ptr<GraphQLClient> GraphQLClient::withBearerToken(const QString &accessToken) const
{
    Config config = m_config;
    const QString header = QStringLiteral("Bearer ") + accessToken;
    config.tokenSource = [header]() -> QCoro::Task<QString> { co_return header; };
    return std::shared_ptr<GraphQLClient>(new GraphQLClient(std::move(config), m_cache, m_pace));
}

qsizetype GraphQLClient::answerRateFloor() const
{
    return m_config.minAnswerRate > 0 ? floorAfter(m_config.minAnswerRate, m_pace->halvings) : 0;
}

GraphQLClient::RawResult GraphQLClient::readAnswer(const QByteArray &body)
{
    graphql::Json json = graphql::Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return linkFailure<HttpClientException>(QStringLiteral("The server's answer is not a JSON object"));
    auto errors = json.find("errors");
    auto data = json.find("data");
    if (errors == json.end() && data == json.end())
        return linkFailure<HttpClientException>(QStringLiteral("The server's answer has neither data nor errors"));
    if (errors != json.end() && !errors->is_null() && !errors->is_array())
        return linkFailure<HttpClientException>(QStringLiteral("The server's errors are not a list"));
    if (errors != json.end() && errors->is_array() && !errors->empty()) {
        // Error policy none: data that comes with errors is dropped.
        OperationException failure;
        failure.graphqlErrors = readErrors(*errors);
        GraphQLClient::RawResult result;
        result.exception = std::move(failure);
        return result;
    }
    if (data == json.end() || data->is_null())
        return {};
    if (!data->is_object())
        return linkFailure<HttpClientException>(QStringLiteral("The server's data is not a JSON object"));
    return dataResult(std::move(*data));
}

QByteArray GraphQLClient::requestBody(const GraphQLDocument &document, const graphql::Json &variables)
{
    graphql::Json body = graphql::Json::object();
    body["operationName"] = nullptr;
    body["variables"] = variables;
    body["query"] = document.queryText;
    return QByteArray::fromStdString(body.dump());
}

QCoro::Task<GraphQLClient::RawResult> GraphQLClient::execute(const GraphQLDocument *document, graphql::Json variables,
                                                             std::optional<FetchPolicy> fetchPolicy,
                                                             std::optional<CacheRereadPolicy> cacheRereadPolicy)
{
    const bool isQuery = document->type == OperationType::query;
    const FetchPolicy fetch = fetchPolicy.value_or(isQuery ? FetchPolicy::cacheFirst : FetchPolicy::networkOnly);
    const CacheRereadPolicy reread =
        cacheRereadPolicy.value_or(isQuery ? CacheRereadPolicy::mergeOptimistic : CacheRereadPolicy::ignoreAll);
    const std::string key = cacheKey(document, variables);

    if (fetch == FetchPolicy::cacheFirst) {
        auto hit = m_cache->find(key);
        if (hit != m_cache->end())
            co_return dataResult(hit->second);
    }
    RawResult result = co_await send(document, std::move(variables));
    if (result.data && !result.exception && fetch != FetchPolicy::noCache) {
        (*m_cache)[key] = *result.data;
        if (reread == CacheRereadPolicy::mergeOptimistic)
            result.data = m_cache->at(key);
    }
    co_return result;
}

QCoro::Task<GraphQLClient::RawResult> GraphQLClient::send(const GraphQLDocument *document, graphql::Json variables)
{
    QNetworkRequest request(m_config.gatewayUrl);
    request.setRawHeader("Content-type", "application/json");
    request.setRawHeader("Accept", "*/*");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    if (m_config.tokenSource) {
        QString authorization;
        std::exception_ptr tokenFailure;
        try {
            authorization = co_await m_config.tokenSource();
        } catch (...) {
            tokenFailure = std::current_exception();
        }
        if (tokenFailure)
            co_return linkFailure(tokenFailure);
        request.setRawHeader("authorization", authorization.toUtf8());
    }

    const QByteArray body = requestBody(*document, variables);
    QPointer<QNetworkReply> reply = m_network->post(request, body);
    // The time-out measures silence: it runs from the request and starts again with every part of
    // the answer received, so a large answer that keeps arriving is waited for. The answer is read
    // as it arrives, up to the size limit.
    auto watch = std::make_shared<AnswerWatch>();
    watch->requestBytes = body.size();
    AnswerWatch *watched = watch.get();
    Clock *clock = m_config.clock;
    const std::chrono::milliseconds timeout = m_config.timeout;
    const qsizetype maxAnswerBytes = m_config.maxAnswerBytes;
    const std::chrono::milliseconds window = m_config.paceWindow;
    const qsizetype minAnswerRate = m_config.minAnswerRate;
    const std::shared_ptr<Pace> pace = m_pace;
    watch->halvings = pace->halvings;
    watch->floor = answerRateFloor();
    // Until its answer begins, a request is given at least the time the floor needs to carry it,
    // counted from the request (the network's buffers take a large one in long before it has
    // arrived, so how much of it was handed over tells nothing); a large one that gets no answer in
    // that time was carried too slowly, and the next try allows more.
    auto startSilence = [watched, clock, timeout, reply] {
        std::chrono::milliseconds silence = timeout;
        if (!watched->began && watched->floor > 0)
            silence = std::max(timeout, std::chrono::milliseconds(qint64(watched->requestBytes) * 1000 / watched->floor));
        const bool carrying = silence > timeout;
        watched->silence = clock->startTimer(silence, false, [watched, reply, carrying] {
            (carrying ? watched->tooSlow : watched->timedOut) = true;
            if (reply)
                reply->abort();
        });
    };
    auto answerBegan = [watched, startSilence] {
        watched->began = true;
        startSilence();
    };
    auto readArrived = [watched, reply, maxAnswerBytes] {
        if (!reply || watched->tooLarge)
            return;
        const qint64 room = qint64(maxAnswerBytes) - watched->body.size();
        if (reply->bytesAvailable() > room) {
            watched->body += reply->read(room);
            watched->tooLarge = true;
            reply->abort();
            return;
        }
        watched->body += reply->readAll();
    };
    // Silence alone does not bound an answer that keeps arriving a byte at a time: once it began,
    // every window of it must bring the floor's share. The total is not bounded: a slow link that
    // keeps bringing a large answer is waited for.
    auto watchPace = [watched, clock, window, reply] {
        if (watched->floor <= 0 || watched->pace || watched->body.isEmpty())
            return;
        watched->samples.emplace_back(clock->monotonic(), 0);
        watched->pace = clock->startTimer(kPaceCheck, true, [watched, clock, window, reply] {
            if (watched->tooSlow || watched->tooLarge)
                return;
            const std::chrono::milliseconds now = clock->monotonic();
            auto &samples = watched->samples;
            samples.emplace_back(now, watched->body.size());
            while (samples.size() > 2 && samples[1].first <= now - window)
                samples.pop_front();
            const qint64 span = (now - samples.front().first).count();
            if (span < window.count())
                return;
            const qint64 brought = samples.back().second - samples.front().second;
            const qsizetype rate = qsizetype(brought * 1000 / span);
            watched->slowestRate = std::min(rate, watched->slowestRate.value_or(rate));
            if (brought * 1000 >= qint64(watched->floor) * span)
                return;
            watched->tooSlow = true;
            if (reply)
                reply->abort();
        });
    };
    startSilence();
    const QMetaObject::Connection connections[] = {
        QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(), answerBegan),
        QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(),
                         [answerBegan, readArrived, watchPace] {
                             answerBegan();
                             readArrived();
                             watchPace();
                         }),
    };
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    watch->silence.reset();
    watch->pace.reset();
    if (!reply)
        co_return linkFailure<SocketException>(QStringLiteral("Connection closed"));
    for (const QMetaObject::Connection &connection : connections)
        QObject::disconnect(connection);
    readArrived();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (watch->tooSlow) {
        // The next try allows half the pace (requests abandoned side by side count once).
        pace->halvings = std::max(pace->halvings, std::min(watch->halvings + 1, kMaxHalvings));
    } else if (watch->slowestRate && !watch->timedOut && !watch->tooLarge && reply->error() == QNetworkReply::NoError) {
        // A whole answer measured over a full window: the floor goes back to what it proved.
        int halvings = 0;
        while (halvings < kMaxHalvings && floorAfter(minAnswerRate, halvings) > *watch->slowestRate)
            ++halvings;
        pace->halvings = halvings;
    }
    RawResult result = interpretReply(*reply, *watch, timeout, maxAnswerBytes, window);
    if (answered)
        result.answeredAt = answerDate(*reply);
    reply->deleteLater();
    if (answered && m_config.serverAnswered)
        m_config.serverAnswered();
    co_return result;
}

QCoro::Task<bool> GraphQLClient::reachesServer()
{
    QNetworkRequest request(m_config.gatewayUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(m_config.timeout.count()));
    QPointer<QNetworkReply> reply = m_network->head(request);
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    if (!reply)
        co_return false;
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();
    if (answered && m_config.serverAnswered)
        m_config.serverAnswered();
    if (answered)
        co_return true;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::SslHandshakeFailedError:
        co_return true;
    default:
        co_return false;
    }
}

std::shared_ptr<GraphQLClient> createGraphQLClient(QUrl gatewayUrl, QUrl wsUrl, GraphQLClient::TokenSource tokenSource)
{
    GraphQLClient::Config config;
    config.gatewayUrl = std::move(gatewayUrl);
    config.wsUrl = std::move(wsUrl);
    config.tokenSource = std::move(tokenSource);
    config.timeout = GraphQLClient::kAuthenticatedTimeout;
    return std::make_shared<GraphQLClient>(std::move(config));
}

std::shared_ptr<GraphQLClient> createUnauthenticatedClient(QUrl gatewayUrl)
{
    GraphQLClient::Config config;
    config.gatewayUrl = std::move(gatewayUrl);
    config.timeout = GraphQLClient::kUnauthenticatedTimeout;
    return std::make_shared<GraphQLClient>(std::move(config));
}

} // namespace tolvic
