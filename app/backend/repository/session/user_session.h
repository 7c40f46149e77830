#pragma once

#include <QString>

#include <memory>

namespace tolvic {

class Database;
class GraphQLClient;
class TaskScope;

// What belongs to one signed-in user, captured by every service and task made for that user: the
// user's database, id, device id, authenticated client, and the task scope that sign-out closes. Nothing
// made from it looks the signed-in user up again later, so work of one user never reaches another
// user's data.
struct UserSession {
    std::shared_ptr<Database> database;
    QString userId;
    QString deviceId;
    std::shared_ptr<GraphQLClient> client;
    std::shared_ptr<TaskScope> scope;
};

} // namespace tolvic
