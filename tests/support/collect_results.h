#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>
#include <vector>

namespace tolvic::test {

// Awaits `request` and appends its result to `out`. Keep the returned task alive; start several
// to have requests run side by side, then wait until `out` holds them all.
template<typename Result>
QCoro::Task<> collectInto(QCoro::Task<Result> request, std::shared_ptr<std::vector<Result>> out)
{
    Result result = co_await std::move(request);
    out->push_back(std::move(result));
}

} // namespace tolvic::test
