/*
 * Measures nested lists and reshapes them. The shape is read along the first element of each
 * level, while flattening visits every element depth-first and keeps those of one kind. reshape()
 * compares the requested element count with the measured shape and, for two or more dimensions,
 * also with the flattened length before it rebuilds the nesting.
 */
#include "litert/list_shape.h"

#include "litert/litert_errors.h"

namespace tolvic {

namespace {

bool isKind(const TensorValue &value, ListShape::ElementKind kind)
{
    switch (kind) {
    case ListShape::ElementKind::integer:
        return value.isInteger();
    case ListShape::ElementKind::real:
        return value.isReal();
    case ListShape::ElementKind::text:
        return value.isText();
    }
    return false;
}

void collect(const TensorValue &value, ListShape::ElementKind kind, TensorValue::List &out)
{
    if (value.isList()) {
        for (const TensorValue &item : value.toList())
            collect(item, kind, out);
    } else if (isKind(value, kind)) {
        // Elements of another kind are left out without an error, so the result can be shorter
        // than the input.
        out.push_back(value);
    }
}

// Element [i0]...[in] of the result is flat[row-major index]: built one dimension at a time.
TensorValue build(const TensorValue::List &flat, const std::vector<int> &shape, size_t depth, size_t &next)
{
    TensorValue::List level;
    level.reserve(static_cast<size_t>(shape[depth]));
    for (int i = 0; i < shape[depth]; ++i) {
        // The whole recursion shares next, so 1 to 6 with shape {2, 3} give [1, 2, 3] and then [4,
        // 5, 6].
        if (depth + 1 == shape.size())
            level.push_back(flat[next++]);
        else
            level.push_back(build(flat, shape, depth + 1, next));
    }
    return TensorValue(std::move(level));
}

} // namespace

std::vector<int> ListShape::shape(const TensorValue &list)
{
    std::vector<int> result;
    const TensorValue *current = &list;
    while (current->isList()) {
        const auto &items = current->toList();
        result.push_back(static_cast<int>(items.size()));
        // An empty inner list ends the walk: [[]] gives {1, 0}. A list empty at the top is cleared
        // below to {}, the shape of a scalar, which computeNumElements() counts as 1.
        if (items.empty())
            break;
        // Later siblings are not looked at: [[1, 2], [3]] measures as {2, 2}.
        current = &items.front();
    }
    if (list.isList() && list.toList().empty())
        result.clear();
    return result;
}

int64_t ListShape::computeNumElements(const TensorValue &list)
{
    int64_t count = 1;
    for (int extent : shape(list))
        count *= extent;
    return count;
}

TensorValue::List ListShape::flatten(const TensorValue &list, ElementKind kind)
{
    TensorValue::List out;
    collect(list, kind, out);
    return out;
}

TensorValue ListShape::reshape(const TensorValue &list, const std::vector<int> &shape, ElementKind kind)
{
    int64_t total = 1;
    for (int extent : shape)
        total *= extent;
    const int64_t found = computeNumElements(list);
    if (total != found) {
        throw TfLiteArgumentError(QStringLiteral("Total elements mismatch expected: %1 elements for shape: %2 but found %3")
                                      .arg(total)
                                      .arg(shapeToString(shape))
                                      .arg(found));
    }
    TensorValue::List flat = flatten(list, kind);
    if (shape.size() <= 1)
        return TensorValue(std::move(flat));
    // The check above relies on the measured shape; this one counts what was collected, so that
    // build() does not index past the end of flat. [[1, 2], [3]] with shape {2, 2} passes the
    // first with 4 and fails here with 3.
    if (static_cast<int64_t>(flat.size()) != total) {
        throw TfLiteArgumentError(QStringLiteral("Total elements mismatch expected: %1 elements for shape: %2 but found %3")
                                      .arg(total)
                                      .arg(shapeToString(shape))
                                      .arg(flat.size()));
    }
    size_t next = 0;
    return build(flat, shape, 0, next);
}

} // namespace tolvic
