#pragma once

#include "backend/graphql/graphql_document.h"
#include "backend/graphql/graphql_json.h"
#include "backend/operation_result.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

class QNetworkAccessManager;

namespace tolvic {

class Clock;

// Queries and mutations as HTTP POST to one gateway address, with an in-memory result cache
// that lives as long as the client (one signed-in session for the authenticated client).
class GraphQLClient {
public:
    // Yields the whole "authorization" header value ("Bearer …") before every request.
    using TokenSource = std::function<QCoro::Task<QString>()>;

    // One rule judges every request on its own (TransferWatch, which keeps nothing from other
    // requests): while bytes move (the request handed over, the answer arriving) every span of
    // kPaceWindow must bring kMinAnswerRate bytes a second, or it is given up; before anything was
    // handed over, and between the hand-over and the answer, the time-out bounds the wait (5 s
    // authenticated, 30 s without a token), after the hand-over grown by the time the floor needs
    // to carry the request. An answer that began is judged by its pace, not by its silences.
    // An answer longer than kMaxAnswerBytes is cut off there and fails with
    // AnswerTooLargeException; one given up for its pace fails with SlowAnswerException, one that
    // did not begin in time with TimeoutException. Whatever ended it, the link failure holds what
    // had arrived of the answer (LinkException::receivedAnswer).
    static constexpr std::chrono::milliseconds kAuthenticatedTimeout{5000};
    static constexpr std::chrono::milliseconds kUnauthenticatedTimeout{30000};
    static constexpr qsizetype kMaxAnswerBytes = 16 * 1024 * 1024;
    static constexpr qsizetype kMinAnswerRate = 1024;
    static constexpr std::chrono::milliseconds kPaceWindow{10000};

    struct Config {
        QUrl gatewayUrl;
        QUrl wsUrl;                                                // kept for subscriptions; none are sent
        TokenSource tokenSource;                                   // empty: no "authorization" header
        std::chrono::milliseconds timeout = kAuthenticatedTimeout; // the idle limit
        qsizetype maxAnswerBytes = kMaxAnswerBytes;
        qsizetype minAnswerRate = kMinAnswerRate; // 0: no floor
        std::chrono::milliseconds paceWindow = kPaceWindow;
        Clock *clock = nullptr; // nullptr: the system clock
        // Called whenever the server answered over HTTP (any status): the network is there.
        std::function<void()> serverAnswered;
    };

    // What the transport delivered for one operation, before the result is parsed.
    struct RawResult {
        std::optional<graphql::Json> data;
        std::optional<OperationException> exception;
        // The server's time of its HTTP answer (its Date header, to the second), when it named one.
        std::optional<QDateTime> answeredAt;
    };

    // Fails with TextException when an address is not https/wss, or http/ws to a loopback host.
    explicit GraphQLClient(Config config);
    ~GraphQLClient();
    GraphQLClient(const GraphQLClient &) = delete;
    GraphQLClient &operator=(const GraphQLClient &) = delete;

    // A client that sends "authorization: Bearer <accessToken>" and shares this client's cache.
    std::shared_ptr<GraphQLClient> withBearerToken(const QString &accessToken) const;
    // Sets the call made whenever the server answers (Config::serverAnswered); clients made from
    // this one afterwards share it.
    void setServerAnswered(std::function<void()> serverAnswered) { m_config.serverAnswered = std::move(serverAnswered); }

    // Whether the gateway's host can be reached: true when anything came back from it within the
    // time-out (an HTTP answer of any status, a refused or closed connection), false when it could
    // not be reached for want of a network (its name not found, no route, no answer). Sends one
    // HEAD request, which no operation answers; never fails.
    QCoro::Task<bool> reachesServer();

    // Runs one operation under the given policies (none: the defaults of its kind).
    QCoro::Task<RawResult> execute(const GraphQLDocument *document, graphql::Json variables, std::optional<FetchPolicy> fetchPolicy,
                                   std::optional<CacheRereadPolicy> cacheRereadPolicy);

    const QUrl &gatewayUrl() const { return m_config.gatewayUrl; }
    // The "authorization" header source of this client (empty for an unauthenticated one); the
    // realtime socket of the same sign-in authenticates with it.
    const TokenSource &tokenSource() const { return m_config.tokenSource; }
    std::chrono::milliseconds timeout() const { return m_config.timeout; }
    qsizetype maxAnswerBytes() const { return m_config.maxAnswerBytes; }
    std::size_t cachedResultCount() const { return m_cache->size(); }

    // The exact POST body of a request: operationName (null), variables, query, in this order.
    static QByteArray requestBody(const GraphQLDocument &document, const graphql::Json &variables);

    // What the body of a successful HTTP answer carries: its data, the server's errors (data that
    // comes with errors is dropped), or a link failure when it is not a GraphQL result.
    static RawResult readAnswer(const QByteArray &body);

private:
    using Cache = std::map<std::string, graphql::Json>;
    GraphQLClient(Config config, std::shared_ptr<Cache> cache);

    QCoro::Task<RawResult> send(const GraphQLDocument *document, graphql::Json variables);

    Config m_config;
    std::shared_ptr<Cache> m_cache;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

// The authenticated client: `tokenSource` before every request, an idle limit of 5 s.
std::shared_ptr<GraphQLClient> createGraphQLClient(QUrl gatewayUrl, QUrl wsUrl, GraphQLClient::TokenSource tokenSource);

// A client without bearer token, with a fresh cache and an idle limit of 30 s.
std::shared_ptr<GraphQLClient> createUnauthenticatedClient(QUrl gatewayUrl);

namespace graphql {

// Parses the raw data once; a parse failure is kept and rethrown by dataOrThrow.
template<typename T, typename Parse>
QueryResult<T> toQueryResult(GraphQLClient::RawResult raw, Parse parse)
{
    QueryResult<T> result;
    result.exception = std::move(raw.exception);
    result.answeredAt = raw.answeredAt;
    if (raw.data) {
        try {
            result.parsedData.emplace(parse(*raw.data));
        } catch (...) {
            result.parseFailure = std::current_exception();
        }
        result.data = std::move(raw.data);
    }
    return result;
}

} // namespace graphql

// The variables type of an operation that declares none.
struct NoVariables {};

// The policies an operation's options carry unless the caller passes others: none (the
// client's defaults for the operation's kind), fetch no-cache with cache-reread ignore-all, or
// fetch network-only alone.
enum class DefaultPolicies { none, noCache, networkOnly };

constexpr std::optional<FetchPolicy> defaultFetchPolicy(DefaultPolicies policies)
{
    switch (policies) {
    case DefaultPolicies::noCache:
        return FetchPolicy::noCache;
    case DefaultPolicies::networkOnly:
        return FetchPolicy::networkOnly;
    case DefaultPolicies::none:
        break;
    }
    return std::nullopt;
}

constexpr std::optional<CacheRereadPolicy> defaultCacheRereadPolicy(DefaultPolicies policies)
{
    if (policies == DefaultPolicies::noCache)
        return CacheRereadPolicy::ignoreAll;
    return std::nullopt;
}

// The options of one operation (every generated Options$… is an alias of this template): the
// variables, converted to JSON when the options are built, and the two policies. Operations
// with variables take them as the first constructor argument; the others take none.
template<typename ResultT, typename VariablesT, const GraphQLDocument &kDocument, ResultT (*kParser)(const graphql::Json &),
         DefaultPolicies kDefaults>
class OperationOptions {
public:
    using Result = ResultT;
    using Variables = VariablesT;

    explicit OperationOptions(VariablesT variables, std::optional<FetchPolicy> fetchPolicy = defaultFetchPolicy(kDefaults),
                              std::optional<CacheRereadPolicy> cacheRereadPolicy = defaultCacheRereadPolicy(kDefaults))
        requires(!std::is_same_v<VariablesT, NoVariables>)
        : m_variables(variables.toJson())
        , m_fetchPolicy(fetchPolicy)
        , m_cacheRereadPolicy(cacheRereadPolicy)
    {
    }

    explicit OperationOptions(std::optional<FetchPolicy> fetchPolicy = defaultFetchPolicy(kDefaults),
                              std::optional<CacheRereadPolicy> cacheRereadPolicy = defaultCacheRereadPolicy(kDefaults))
        requires std::is_same_v<VariablesT, NoVariables>
        : m_variables(graphql::Json::object())
        , m_fetchPolicy(fetchPolicy)
        , m_cacheRereadPolicy(cacheRereadPolicy)
    {
    }

    static const GraphQLDocument &document() { return kDocument; }
    static Result parse(const graphql::Json &json) { return kParser(json); }
    const graphql::Json &variables() const { return m_variables; }
    std::optional<FetchPolicy> fetchPolicy() const { return m_fetchPolicy; }
    std::optional<CacheRereadPolicy> cacheRereadPolicy() const { return m_cacheRereadPolicy; }

private:
    graphql::Json m_variables;
    std::optional<FetchPolicy> m_fetchPolicy;
    std::optional<CacheRereadPolicy> m_cacheRereadPolicy;
};

// Runs the operation described by `options` (a generated Options$… value) on `client`.
template<typename Options>
QCoro::Task<QueryResult<typename Options::Result>> runOperation(std::shared_ptr<GraphQLClient> client, Options options)
{
    GraphQLClient::RawResult raw =
        co_await client->execute(&Options::document(), options.variables(), options.fetchPolicy(), options.cacheRereadPolicy());
    co_return graphql::toQueryResult<typename Options::Result>(std::move(raw), &Options::parse);
}

} // namespace tolvic
