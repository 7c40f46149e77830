/*
 * Acknowledges several sync events with one GraphQL mutation. The alias of an index ties the steps
 * together: documentText declares it as variable and field name, variables binds an id to it, and
 * readAnswer looks the answer up under it. consume takes the count from the id list and asks for
 * the document first, so a count out of range throws before a request goes out.
 */
#include "backend/repository/sync/batched_acknowledgement.h"

#include "backend/graphql/generated/events_graphql.h"
#include "backend/graphql/graphql_client.h"
#include "backend/server_result.h"
#include "backend/text_exception.h"

#include <array>
#include <string>

namespace tolvic::batched_acknowledgement {

namespace {

std::string alias(std::size_t index)
{
    return "e" + std::to_string(index);
}

// For a count of 2 the declarations come out as "$e0: String!, $e1: String!", and the body has one
// field for e0 and one for e1.
std::string documentText(std::size_t count)
{
    std::string declared;
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = alias(i);
        declared += (i ? ", $" : "$") + name + ": String!";
        fields += "  " + name + ": consumeSyncEvent(IdInput: {id: $" + name + "}) {\n    operation\n    success\n  }\n";
    }
    return "mutation ConsumeSyncEventsMutation(" + declared + ") {\n" + fields + "}";
}

// Each document is built from the c_str() of its text, so the texts live beside the documents and
// stay unchanged after construction. The index is the count itself, hence the extra slot.
struct Documents {
    std::array<std::string, kMaxEvents + 1> texts;
    std::array<GraphQLDocument, kMaxEvents + 1> documents{};
    Documents()
    {
        for (std::size_t count = 0; count <= kMaxEvents; ++count) {
            texts[count] = documentText(count);
            documents[count] = GraphQLDocument{OperationType::mutation, "ConsumeSyncEventsMutation", texts[count].c_str()};
        }
    }
};

} // namespace

const GraphQLDocument &document(std::size_t count)
{
    if (count < 2 || count > kMaxEvents)
        throw TextException(QStringLiteral("One request acknowledges 2 to %1 sync events, not %2").arg(kMaxEvents).arg(count));
    // Built once, on the first valid call; the returned reference stays good while consume is
    // suspended.
    static const Documents all;
    return all.documents[count];
}

graphql::Json variables(const QStringList &ids)
{
    graphql::Json json = graphql::Json::object();
    for (qsizetype i = 0; i < ids.size(); ++i)
        json[alias(std::size_t(i))] = ids[i].toStdString();
    return json;
}

void readAnswer(const graphql::Json &data, std::size_t count)
{
    graphql::expectObject(data, "ConsumeSyncEventsMutation");
    for (std::size_t i = 0; i < count; ++i)
        Mutation$ConsumeSyncEventMutation$consumeSyncEvent::fromJson(graphql::valueAt(data, alias(i).c_str()), "ConsumeSyncEventsMutation");
}

QCoro::Task<> consume(std::shared_ptr<GraphQLClient> client, QStringList ids)
{
    const std::size_t count = std::size_t(ids.size());
    const GraphQLDocument &sent = document(count);
    GraphQLClient::RawResult raw = co_await client->execute(&sent, variables(ids), FetchPolicy::noCache, CacheRereadPolicy::ignoreAll);
    QueryResult<bool> result = graphql::toQueryResult<bool>(std::move(raw), [count](const graphql::Json &data) {
        readAnswer(data, count);
        // Just a sign that data came and readAnswer accepted it.
        return true;
    });
    if (!dataOrThrow(std::move(result)))
        throw TextException(QStringLiteral("The server acknowledged the sync events without data"));
}

} // namespace tolvic::batched_acknowledgement
