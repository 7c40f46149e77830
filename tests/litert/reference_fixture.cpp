/*
 * Finds model and fixture files under the source root and decodes a fixture into tensors of
 * floats. A fixture starts with a magic word and a header length, followed by a JSON header and
 * then the binary data that the header's entries point into. load reads the header first and then
 * cuts out each tensor's bytes by offset and size. Problems it detects are recorded as test
 * failures and not thrown, so callers go on with an empty or partly filled fixture and must check
 * sizes before indexing.
 */
#include "litert/reference_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

namespace tolvic::test {

namespace {

// A value that is no array gives an empty shape, and an extent that is no number becomes 0.
std::vector<int> shapeOf(const QJsonValue &value)
{
    std::vector<int> shape;
    for (const QJsonValue &extent : value.toArray())
        shape.push_back(extent.toInt());
    return shape;
}

} // namespace

QString sourceDir()
{
    // The variable, read at run time, wins over the path compiled in by the macro. An empty value
    // counts as unset.
    const QString fromEnvironment = qEnvironmentVariable("TOLVIC_SOURCE_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(TOLVIC_SOURCE_DIR) : fromEnvironment;
}

QString modelPath(const QString &fileName)
{
    return sourceDir() + QStringLiteral("/assets/models/") + fileName;
}

QString fixturePath(const QString &fileName)
{
    return sourceDir() + QStringLiteral("/tests/fixtures/models/") + fileName;
}

QStringList fixturesOf(const QString &modelFileName)
{
    QString stem = modelFileName;
    // Cuts a fixed seven characters without looking at them, so the name must end in .tflite. The
    // double underscore in the pattern below keeps models with a common prefix apart:
    // selfie_segmentation__*.bin does not match the files of selfie_segmentation_landscape.
    stem.chop(QStringLiteral(".tflite").size());
    QStringList files =
        QDir(sourceDir() + QStringLiteral("/tests/fixtures/models")).entryList({stem + QStringLiteral("__*.bin")}, QDir::Files, QDir::Name);
    return files;
}

ReferenceFixture ReferenceFixture::load(const QString &path)
{
    ReferenceFixture fixture;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return fixture;
    }
    const QByteArray all = file.readAll();
    // The first 8 bytes are the magic word and the header length; the size check comes first so
    // that the read below stays inside the data.
    if (all.size() < 8 || all.left(4) != "TLFX") {
        ADD_FAILURE() << path.toStdString() << " is no fixture";
        return fixture;
    }
    quint32 headerLength;
    std::memcpy(&headerLength, all.constData() + 4, 4);
    // The data starts at the next multiple of 4 after the header. A header of 13 bytes ends at 21
    // and gets 3 bytes of padding, so base is 24. One of 16 bytes ends at 24, where the outer % 4
    // turns a padding of 4 into 0.
    const qsizetype base = 8 + headerLength + (4 - (8 + headerLength) % 4) % 4;
    const QJsonObject header = QJsonDocument::fromJson(all.mid(8, headerLength)).object();
    fixture.file = path;
    fixture.model = header.value(QStringLiteral("model")).toString();
    fixture.caseName = header.value(QStringLiteral("case")).toString();

    // Offsets in the header count from base, not from the start of the file. A range outside the
    // file fails the test and gives no bytes, so that tensor ends up without values.
    const auto blob = [&](const QJsonObject &entry) {
        const qsizetype offset = entry.value(QStringLiteral("offset")).toInteger();
        const qsizetype bytes = entry.value(QStringLiteral("bytes")).toInteger();
        if (offset < 0 || bytes < 0 || base + offset + bytes > all.size()) {
            ADD_FAILURE() << path.toStdString() << ": blob out of range";
            return QByteArray();
        }
        return all.mid(base + offset, bytes);
    };
    for (const QJsonValue &value : header.value(QStringLiteral("inputs")).toArray()) {
        const QJsonObject entry = value.toObject();
        Tensor tensor;
        tensor.index = entry.value(QStringLiteral("index")).toInt();
        tensor.shape = shapeOf(entry.value(QStringLiteral("shape")));
        const QByteArray bytes = blob(entry);
        const QString encoding = entry.value(QStringLiteral("encoding")).toString();
        // Maps a byte from 0..255 to -1..1: 0 gives -1, 128 about 0.004 and 255 about 1. The cast
        // to unsigned char matters where char is signed, as 200 would otherwise count as -56.
        if (encoding == QStringLiteral("u8_signed_unit")) {
            for (char byte : bytes)
                tensor.values.push_back(static_cast<float>(static_cast<unsigned char>(byte) * 0.00784313725490196 - 1.0));
        } else if (encoding == QStringLiteral("float32")) {
            tensor.values.resize(static_cast<size_t>(bytes.size()) / 4);
            std::memcpy(tensor.values.data(), bytes.constData(), tensor.values.size() * 4);
        } else {
            // The tensor is still added, without values, so the later inputs keep their positions.
            ADD_FAILURE() << path.toStdString() << ": encoding " << encoding.toStdString();
        }
        fixture.inputs.push_back(std::move(tensor));
    }
    for (const QJsonValue &value : header.value(QStringLiteral("outputs")).toArray()) {
        const QJsonObject entry = value.toObject();
        Tensor tensor;
        tensor.index = entry.value(QStringLiteral("index")).toInt();
        tensor.name = entry.value(QStringLiteral("name")).toString();
        tensor.shape = shapeOf(entry.value(QStringLiteral("shape")));
        // The range is taken from the header and not computed from the values; the model tests
        // scale their tolerance by it.
        tensor.min = static_cast<float>(entry.value(QStringLiteral("min")).toDouble());
        tensor.max = static_cast<float>(entry.value(QStringLiteral("max")).toDouble());
        const QByteArray bytes = blob(entry);
        // Outputs are read as float32 whatever the entry says. The division drops an incomplete
        // float at the end, and the copy uses the rounded count.
        tensor.values.resize(static_cast<size_t>(bytes.size()) / 4);
        std::memcpy(tensor.values.data(), bytes.constData(), tensor.values.size() * 4);
        fixture.outputs.push_back(std::move(tensor));
    }
    return fixture;
}

} // namespace tolvic::test
