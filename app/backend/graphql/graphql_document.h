#pragma once

#include <QString>

namespace tolvic {

enum class OperationType { query, mutation };

// One operation's constant document: its kind, its name and the printed query text.
struct GraphQLDocument {
    OperationType type;
    const char *operationName;
    const char *queryText;
};

// fetch: where an answer comes from; cache-first answers from the cache when it holds the result.
enum class FetchPolicy { cacheFirst, networkOnly, noCache };

// Whether an answer written to the cache is read back from it before it is delivered.
enum class CacheRereadPolicy { ignoreAll, mergeOptimistic };

} // namespace tolvic
