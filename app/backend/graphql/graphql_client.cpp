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

// How often an answer that is arriving is checked against the minimum rate.
constexpr std::chrono::milliseconds kPaceCheck{500};

// What is known of one answer while it arrives.
struct AnswerWatch {
    QByteArray body;
    bool timedOut = false;
    bool tooLarge = false;
    bool tooSlow = false;
    std::unique_ptr<TimerHandle> silence;
    std::unique_ptr<TimerHandle> pace;
};

// Turns a finished reply, whose body was read into `watch`, into data, server errors or a link
// failure.
GraphQLClient::RawResult interpretReply(QNetworkReply &reply, AnswerWatch &watch, std::chrono::milliseconds timeout,
                                        qsizetype maxAnswerBytes, qsizetype minAnswerRate)
{
    if (watch.timedOut) {
        return linkFailure<TimeoutException>(QStringLiteral("The server sent nothing for %1 seconds").arg(timeout.count() / 1000.0));
    }
    if (watch.tooSlow) {
        return linkFailure(std::make_exception_ptr(SlowAnswerException(
            QStringLiteral("The server's answer came slower than %1 bytes a second").arg(minAnswerRate), std::move(watch.body))));
    }
    if (watch.tooLarge) {
        return linkFailure(std::make_exception_ptr(AnswerTooLargeException(
            QStringLiteral("The server's answer is larger than %1 bytes").arg(maxAnswerBytes), std::move(watch.body))));
    }
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
    : GraphQLClient(std::move(config), std::make_shared<Cache>())
{
}

GraphQLClient::GraphQLClient(Config config, std::shared_ptr<Cache> cache)
    : m_config(std::move(config))
    , m_cache(std::move(cache))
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
    return std::shared_ptr<GraphQLClient>(new GraphQLClient(std::move(config), m_cache));
}

std::shared_ptr<GraphQLClient> GraphQLClient::withBearerToken(const QString &accessToken) const
{
    Config config = m_config;
    const QString header = QStringLiteral("Bearer ") + accessToken;
    config.tokenSource = [header]() -> QCoro::Task<QString> { co_return header; };
    return std::shared_ptr<GraphQLClient>(new GraphQLClient(std::move(config), m_cache));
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

    QPointer<QNetworkReply> reply = m_network->post(request, requestBody(*document, variables));
    // The time-out measures silence: it runs from the request and starts again with every part of
    // the answer received, so a large answer that keeps arriving is waited for. The answer is read
    // as it arrives, up to the size limit.
    auto watch = std::make_shared<AnswerWatch>();
    AnswerWatch *watched = watch.get();
    Clock *clock = m_config.clock;
    const std::chrono::milliseconds timeout = m_config.timeout;
    const qsizetype maxAnswerBytes = m_config.maxAnswerBytes;
    const qsizetype minAnswerRate = m_config.minAnswerRate;
    auto startSilence = [watched, clock, timeout, reply] {
        watched->silence = clock->startTimer(timeout, false, [watched, reply] {
            watched->timedOut = true;
            if (reply)
                reply->abort();
        });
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
    // it must be whole within the time-out plus what the minimum rate needs for what has arrived,
    // counted from the request.
    const std::chrono::milliseconds sent = clock->monotonic();
    auto watchPace = [watched, clock, sent, timeout, minAnswerRate, reply] {
        if (minAnswerRate <= 0 || watched->pace || watched->body.isEmpty())
            return;
        watched->pace = clock->startTimer(kPaceCheck, true, [watched, clock, sent, timeout, minAnswerRate, reply] {
            if (watched->tooSlow || watched->tooLarge)
                return;
            const std::chrono::milliseconds allowed = timeout + std::chrono::milliseconds(watched->body.size() * 1000 / minAnswerRate);
            if (clock->monotonic() - sent <= allowed)
                return;
            watched->tooSlow = true;
            if (reply)
                reply->abort();
        });
    };
    startSilence();
    const QMetaObject::Connection connections[] = {
        QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(), startSilence),
        QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(),
                         [startSilence, readArrived, watchPace] {
                             startSilence();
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
    RawResult result = interpretReply(*reply, *watch, timeout, maxAnswerBytes, minAnswerRate);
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
