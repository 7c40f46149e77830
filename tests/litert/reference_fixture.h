#pragma once

#include <QString>

#include <vector>

namespace tolvic::test {

// One reference fixture of tests/fixtures/models/ (written by tools/face-models/make_fixtures.mjs):
// a model's input and the reference runtime's outputs for it.
struct ReferenceFixture {
    struct Tensor {
        int index = 0;
        QString name;
        std::vector<int> shape;
        std::vector<float> values;
        float min = 0;
        float max = 0;
    };

    QString file;
    QString model;
    QString caseName;
    std::vector<Tensor> inputs;
    std::vector<Tensor> outputs;

    // Reads a fixture file; fails the calling test (and answers an empty fixture) when it is bad.
    static ReferenceFixture load(const QString &path);
};

// The repository's root (TOLVIC_SOURCE_DIR), for the models and fixtures.
QString sourceDir();
QString modelPath(const QString &fileName);
QString fixturePath(const QString &fileName);
// Every fixture file of a model, in name order.
QStringList fixturesOf(const QString &modelFileName);

} // namespace tolvic::test
