/*
 * Sends GraphQL documents over HTTP and turns whatever comes back into data, server errors or a
 * link failure. Execution first looks in a cache that clients may share, then sends the request
 * and stores an answer that came without errors. While a request travels, a timer and the reply's
 * signals feed a watch that judges its pace and size, and aborts it when a limit is broken. The
 * reason is recorded before the abort, so the interpretation afterwards can tell a deliberate end
 * from a network fault. A separate probe tells whether the server can be reached at all.
 */
#include "backend/graphql/graphql_client.h"

#include "backend/async/clock.h"
#include "backend/graphql/server_address.h"
#include "backend/graphql/transfer_watch.h"
#include "backend/server_exceptions.h"

#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

#include <optional>

namespace tolvic {

namespace {

// Wraps the cause twice, as the original exception of a link exception inside an operation
// exception, so callers find transport faults in one place, apart from the server's own GraphQL
// errors.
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

// Gives one entry per element. An element that is not an object, or has no text message, still
// yields an entry, so a malformed error does not vanish from the count.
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

// How often a request under way is judged by its TransferWatch.
constexpr std::chrono::milliseconds kCheck{250};

// What is known of one request while it travels and its answer arrives.
struct AnswerWatch {
    explicit AnswerWatch(TransferWatch transfer)
        : transfer(std::move(transfer))
    {
    }
    TransferWatch transfer;
    // What has arrived so far, up to the size limit. It is kept on failure too and handed to the
    // caller.
    QByteArray body;
    bool tooLarge = false;
    // Leaves `going` at most once; the first failing verdict stands, as the timer stops judging
    // after it.
    TransferWatch::Verdict verdict = TransferWatch::Verdict::going;
    std::unique_ptr<TimerHandle> check;
};

// Turns a finished reply, whose body was read into `watch`, into data, server errors or a link
// failure.
GraphQLClient::RawResult interpretReply(QNetworkReply &reply, AnswerWatch &watch, qsizetype maxAnswerBytes)
{
    // The order matters. An aborted reply also carries a network error of its own, so the recorded
    // reasons are looked at before the reply, or a timeout would be reported as a socket failure.
    switch (watch.verdict) {
    case TransferWatch::Verdict::going:
        break;
    case TransferWatch::Verdict::answerTooSlow:
        return linkFailure(std::make_exception_ptr(SlowAnswerException(watch.transfer.describe(watch.verdict), watch.body)));
    case TransferWatch::Verdict::sendingStalled:
    case TransferWatch::Verdict::sendingTooSlow:
    case TransferWatch::Verdict::noAnswer:
        return linkFailure<TimeoutException>(watch.transfer.describe(watch.verdict));
    }
    if (watch.tooLarge) {
        return linkFailure(std::make_exception_ptr(
            AnswerTooLargeException(QStringLiteral("The server's answer is larger than %1 bytes").arg(maxAnswerBytes), watch.body)));
    }
    // The status comes before the network error because Qt also reports an error for HTTP statuses
    // such as 404 and 500, and the status says more.
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() == 413)
        return linkFailure<RequestTooLargeException>(QStringLiteral("The server answered with HTTP status 413: the request is too large"));
    // Redirects land here as well: they are not followed, so a 302 is a failure.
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
    // The C locale reads the English day and month names whatever the user's language is.
    QDateTime date = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!date.isValid())
        return std::nullopt;
    // The quoted GMT is matched as mere text and sets no zone. This marks the time as UTC without
    // shifting it: 10:00:00 stays 10:00:00.
    date.setTimeSpec(Qt::UTC);
    return date;
}

// An operation Foo with {"id":1} gets the key Foo, a line break, {"id":1}. The query text is not
// part of it, so documents that share a cache need distinct operation names.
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
    // Checked in the constructor, so no client exists with a refused address. The websocket
    // address may be empty, which skips its check.
    if (!isAllowedServerAddress(m_config.gatewayUrl))
        throw TextException(QStringLiteral("The server address must use https, or http to this machine"));
    if (!m_config.wsUrl.isEmpty() && !isAllowedServerAddress(m_config.wsUrl))
        throw TextException(QStringLiteral("The websocket address must use wss, or ws to this machine"));
    if (!m_config.clock)
        m_config.clock = &Clock::system();
    // send and reachesServer read a reply after it has finished, so they delete it themselves.
    m_network->setAutoDeleteReplies(false);
}

GraphQLClient::~GraphQLClient() = default;

// The new client has the same settings but a fixed authorization header. It shares this client's
// cache, so an answer stored through one is found by the other.
std::shared_ptr<GraphQLClient> GraphQLClient::withBearerToken(const QString &accessToken) const
{
    Config config = m_config;
    const QString header = QStringLiteral("Bearer ") + accessToken;
    config.tokenSource = [header]() -> QCoro::Task<QString> { co_return header; };
    return std::shared_ptr<GraphQLClient>(new GraphQLClient(std::move(config), m_cache));
}

GraphQLClient::RawResult GraphQLClient::readAnswer(const QByteArray &body)
{
    // The last argument turns parse exceptions off; broken JSON comes back as a discarded value
    // instead.
    graphql::Json json = graphql::Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return linkFailure<HttpClientException>(QStringLiteral("The server's answer is not a JSON object"));
    auto errors = json.find("errors");
    auto data = json.find("data");
    if (errors == json.end() && data == json.end())
        return linkFailure<HttpClientException>(QStringLiteral("The server's answer has neither data nor errors"));
    // A null `errors` counts as absent, and so does an empty list in the next check.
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
    // Neither data nor an exception: the server answered, but with nothing in it.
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

// The document is passed by pointer and has to live until the task ends; the variables are held by
// value, so the caller's copy may go. Without explicit policies, queries read the cache first,
// while other operations go to the network.
QCoro::Task<GraphQLClient::RawResult> GraphQLClient::execute(const GraphQLDocument *document, graphql::Json variables,
                                                             std::optional<FetchPolicy> fetchPolicy,
                                                             std::optional<CacheRereadPolicy> cacheRereadPolicy)
{
    const bool isQuery = document->type == OperationType::query;
    const FetchPolicy fetch = fetchPolicy.value_or(isQuery ? FetchPolicy::cacheFirst : FetchPolicy::networkOnly);
    const CacheRereadPolicy reread =
        cacheRereadPolicy.value_or(isQuery ? CacheRereadPolicy::mergeOptimistic : CacheRereadPolicy::ignoreAll);
    // Made before the variables are moved into send.
    const std::string key = cacheKey(document, variables);

    // A hit returns without any network traffic. The other policies skip this lookup.
    if (fetch == FetchPolicy::cacheFirst) {
        auto hit = m_cache->find(key);
        if (hit != m_cache->end())
            co_return dataResult(hit->second);
    }
    RawResult result = co_await send(document, std::move(variables));
    // Failures are not stored, so the next call asks again. A networkOnly answer is stored, and a
    // later cacheFirst call can find it.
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
    // A redirect is returned as it is, so the body and the authorization header are not sent on to
    // another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    if (m_config.tokenSource) {
        QString authorization;
        std::exception_ptr tokenFailure;
        // A token that cannot be had becomes a link failure in the result, not an exception thrown
        // at the caller, and nothing is sent.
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
    // The pointer turns null if the reply is destroyed during the wait, which is checked after
    // resuming.
    QPointer<QNetworkReply> reply = m_network->post(request, body);
    // One rule judges the request from its hand-over to the end of its answer (TransferWatch); the
    // answer is read as it arrives, up to the size limit.
    Clock *clock = m_config.clock;
    TransferWatch::Limits limits;
    limits.idle = m_config.timeout;
    limits.floor = m_config.minAnswerRate;
    limits.window = m_config.paceWindow;
    auto watch = std::make_shared<AnswerWatch>(TransferWatch(limits, body.size(), clock->monotonic()));
    // The callbacks use this plain pointer; the coroutine holds the watch until it ends.
    AnswerWatch *watched = watch.get();
    const qsizetype maxAnswerBytes = m_config.maxAnswerBytes;
    auto readArrived = [watched, reply, maxAnswerBytes] {
        // An aborted reply is closed: there is nothing more to read from it.
        if (!reply || watched->tooLarge || !reply->isOpen())
            return;
        // With a limit of 100 bytes and 90 read, 10 more are accepted. If 15 are waiting, 10 are
        // read, which fills the body to the limit, and the answer is marked too large.
        const qint64 room = qint64(maxAnswerBytes) - watched->body.size();
        if (reply->bytesAvailable() > room) {
            watched->body += reply->read(room);
            // Set before the abort, which can emit signals at once that lead back into this
            // function.
            watched->tooLarge = true;
            reply->abort();
            return;
        }
        watched->body += reply->readAll();
    };
    watched->check = clock->startTimer(kCheck, true, [watched, clock, reply] {
        if (watched->verdict != TransferWatch::Verdict::going)
            return;
        // Recorded before the abort for the same reason: whoever resumes must already find the
        // verdict.
        watched->verdict = watched->transfer.check(clock->monotonic());
        if (watched->verdict != TransferWatch::Verdict::going && reply)
            reply->abort();
    });
    // The reply is the context object, so the connections also end if it is destroyed. Upload
    // progress, the arrival of headers and body bytes each tell the watch how far the transfer has
    // got.
    const QMetaObject::Connection connections[] = {
        QObject::connect(reply.data(), &QNetworkReply::uploadProgress, reply.data(),
                         [watched, clock](qint64 sent, qint64) { watched->transfer.sent(sent, clock->monotonic()); }),
        QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, reply.data(),
                         [watched, clock] { watched->transfer.received(watched->body.size(), clock->monotonic()); }),
        QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(),
                         [watched, clock, readArrived] {
                             readArrived();
                             watched->transfer.received(watched->body.size(), clock->monotonic());
                         }),
    };
    // A reply that has already finished would not signal again, and waiting for it could hang.
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    // Ends the periodic check, so no verdict or abort can come while the reply is interpreted.
    watch->check.reset();
    if (!reply)
        co_return linkFailure<SocketException>(QStringLiteral("Connection closed"));
    for (const QMetaObject::Connection &connection : connections)
        QObject::disconnect(connection);
    // Picks up bytes that arrived after the last readyRead. It has to come before the
    // interpretation, which looks at the collected body and the size flag.
    readArrived();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    RawResult result = interpretReply(*reply, *watch, maxAnswerBytes);
    // Whatever ended it, the caller may use what had arrived of the answer.
    if (result.exception && result.exception->linkException)
        result.exception->linkException->receivedAnswer = watch->body;
    // Read for failed statuses too, since an error answer can also name the server's time.
    if (answered)
        result.answeredAt = answerDate(*reply);
    reply->deleteLater();
    // Having an HTTP status at all counts as an answer, whether or not the request succeeded.
    if (answered && m_config.serverAnswered)
        m_config.serverAnswered();
    co_return result;
}

// Sends a HEAD request without a token. The question is whether something answers at the address,
// not whether it accepts the request, so a status such as 401 or 500 still gives true.
QCoro::Task<bool> GraphQLClient::reachesServer()
{
    QNetworkRequest request(m_config.gatewayUrl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt aborts the request when no data moves for this long; the reply then ends with an error
    // and without a status, and the result is false.
    request.setTransferTimeout(int(m_config.timeout.count()));
    QPointer<QNetworkReply> reply = m_network->head(request);
    if (!reply->isFinished())
        co_await qCoro(reply.data()).waitForFinished();
    if (!reply)
        co_return false;
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // Copied out along with the status before the reply is handed over for deletion.
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();
    if (answered && m_config.serverAnswered)
        m_config.serverAnswered();
    if (answered)
        co_return true;
    // A refused or closed connection or a failed TLS handshake means the other end reacted, so the
    // network path works. They count as reached, but serverAnswered is not called, as no HTTP
    // answer came.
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

// With no token source, send leaves the authorization header out; with no websocket address, the
// constructor skips that check.
std::shared_ptr<GraphQLClient> createUnauthenticatedClient(QUrl gatewayUrl)
{
    GraphQLClient::Config config;
    config.gatewayUrl = std::move(gatewayUrl);
    config.timeout = GraphQLClient::kUnauthenticatedTimeout;
    return std::make_shared<GraphQLClient>(std::move(config));
}

} // namespace tolvic
