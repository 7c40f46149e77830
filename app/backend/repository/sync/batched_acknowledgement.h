#pragma once

#include "backend/graphql/graphql_document.h"
#include "backend/graphql/graphql_json.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <memory>

namespace tolvic {

class GraphQLClient;

// Several sync events acknowledged in one request: one consumeSyncEvent field per event, each
// under its own alias (e0, e1, …) and naming its event only through a variable of the same name,
// so that no id ever becomes part of the document. The server runs the fields one after the
// other, as any mutation's.
namespace batched_acknowledgement {

// The most events one request names. Servers bound the root fields of an operation; this stays
// inside the bounds that are common.
constexpr std::size_t kMaxEvents = 5;

// The document for `count` events (2 to kMaxEvents), operation ConsumeSyncEventsMutation.
const GraphQLDocument &document(std::size_t count);
// {"e0": ids[0], "e1": ids[1], …}.
graphql::Json variables(const QStringList &ids);
// Fails with TypeFailure unless `data` holds every one of the `count` fields with the shape the
// single acknowledgement's answer has.
void readAnswer(const graphql::Json &data, std::size_t count);

// Sends the request for `ids` (2 to kMaxEvents) and reads its answer. Succeeds only when the
// server answered every field without an error; fails as dataOrThrow fails otherwise (a "#logout"
// error signs out as there), or with TextException when the answer carries no data.
QCoro::Task<> consume(std::shared_ptr<GraphQLClient> client, QStringList ids);

} // namespace batched_acknowledgement

} // namespace tolvic
