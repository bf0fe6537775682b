// MCSceneSegment: one scene of the document's movie (the input time between two scene breaks)
// with the manual stabiliser's correction for it: an offset as fractions of the uncropped
// rendered picture's size, a rotation in degrees and a scale that the manual transform is
// divided by.  The document keeps one per scene, in input-time order, and rebuilds the list
// when the breaks change (MCDocument::updateSceneSegments).
//
// Each value setter stores a value only when it differs from the current one (NaN always
// differs) and then emits transformChanged.  The segment knows nothing of the document that
// keeps it: the document forwards the signal of each of its segments as its own
// MCSceneSegmentTransformDidChangeNotification (a segment no document keeps posts nothing).
//
// Archived under the class name "MCSceneSegment": "MCSceneSegment_timeRange" (object),
// "MCSceneSegment_tx", "_ty", "_angle", "_scale" (doubles, read back as floats).  A scale below
// 1e-6 (a missing key reads 0) or that is not a number becomes 1.0, so nothing divides by it.
//
// Threads: main thread only.
#pragma once

#include "Ostrel/EXTimeRange.h"
#include "platform/KeyedArchive.h"

#include <QObject>

#include <memory>
#include <string>

class MCSceneSegment : public QObject, public plat::Codable {
    Q_OBJECT
    Q_PROPERTY(float tx READ tx WRITE setTx NOTIFY transformChanged)
    Q_PROPERTY(float ty READ ty WRITE setTy NOTIFY transformChanged)
    Q_PROPERTY(float angle READ angle WRITE setAngle NOTIFY transformChanged)
    Q_PROPERTY(float scale READ scale WRITE setScale NOTIFY transformChanged)
public:
    // Scale 1.0, everything else zero, no range.
    MCSceneSegment();
    ~MCSceneSegment() override;

    const std::shared_ptr<EXTimeRange>& timeRange() const { return timeRange_; }
    void setTimeRange(std::shared_ptr<EXTimeRange> range) { timeRange_ = std::move(range); }

    float tx() const { return tx_; }
    float ty() const { return ty_; }
    float angle() const { return angle_; }
    float scale() const { return scale_; }
    void setTx(float tx);
    void setTy(float ty);
    void setAngle(float angle);
    // A scale at or below 1e-6, or not a number, is refused: the scale stays (nothing posted).
    void setScale(float scale);

    // "<MCSceneSegment 0x…, range=(start,end) tx=… ty=… angle=…>", the range in seconds.
    std::string description() const;

    std::string archiveClassName() const override { return "MCSceneSegment"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    void transformChanged();

private:
    bool store(float& field, float value);

    // --- main thread only
    std::shared_ptr<EXTimeRange> timeRange_;
    float tx_ = 0, ty_ = 0, angle_ = 0, scale_ = 1.0f;
};

using MCSceneSegmentPtr = std::shared_ptr<MCSceneSegment>;
