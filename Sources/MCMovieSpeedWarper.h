// MCMovieSpeedWarper: the document's speed curve and the map between input time (the source
// movie's time) and output time (the time of the retimed result).
//
// The curve is a key-framed channel named "speed" holding log2 of the playback speed over input
// seconds (0 normal speed, 1 twice as fast, -1 half speed).  The warper samples it at the
// movie's start, at every key strictly inside the movie and at the movie's end, lets the rate
// d(output)/d(input) = 2^-logSpeed vary linearly between samples, and so gets output time as a
// piecewise-quadratic function of input time with an exact inverse.  Outside the spans both
// maps run at speed 1.
//
// The warper owns its curve (the channel's owner): the curve's edits record their undo on the
// undo manager the document gives the warper, one step per key drag.  Every change the channel
// announces (its changed() signal) rebuilds the spans synchronously between
// outputDurationAboutToChange and outputDurationChanged (one pair per announced change).
//
// Main thread only.
#pragma once

#include "Ostrel/EXChannel.h"
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXTimeValue.h"
#include "platform/KeyedArchive.h"

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

class MCMovieParser;
namespace plat {
class UndoManager;
}

// One span of the map: rate r0 at input t0 changing linearly to r1 at t1 (seconds), output
// out0 at t0 and out1 at t1; inside, output = a x^2 + b x + c of input x.
struct Parabola {
    double t0, t1, r0, r1, out0, out1, a, b, c;
};

// Completes a, b, c and out1 from t0, t1, r0, r1 and out0.  A span without length (t1 == t0)
// gets a = 0, b = r0 and out1 = out0 instead of dividing by zero.
void mc_parabola_fit(Parabola* p);
// Output seconds at input x inside the span (evaluated relative to t0, which keeps the
// precision of long movies).
double mc_parabola_output_for_input(const Parabola& p, double x);
// The input seconds inside the span whose output is `out`: the root of the span's quadratic
// with a positive rate, in a form without cancellation (exact also when r0 and r1 are nearly
// equal); t0 for a span without length or rate.
double mc_parabola_input_for_output(const Parabola& p, double out);

class MCMovieSpeedWarper : public QObject, public plat::Codable, public EXChannelOwner {
    Q_OBJECT

public:
    // Output time scale 10000, a new linear "speed" channel, no spans.
    MCMovieSpeedWarper();
    ~MCMovieSpeedWarper() override;

    // --- main thread only
    const EXKeyFramedChannelPtr& logSpeedChannel() const { return logSpeedChannel_; }
    // Installs the curve, becomes its owner and observes its changes (the same channel again
    // does nothing); a channel let go loses this owner.  Does not rebuild the spans by itself.
    void setLogSpeedChannel(EXKeyFramedChannelPtr channel);
    // The undo manager the curve's edits are recorded on (the document's); none: no undo.
    plat::UndoManager* undoManager() const override { return undoManager_; }
    void setUndoManager(plat::UndoManager* manager) { undoManager_ = manager; }
    const std::shared_ptr<MCMovieParser>& movieParser() const { return movieParser_; }
    // A different, non-null frame source rebuilds the spans (without announcement).
    void setMovieParser(std::shared_ptr<MCMovieParser> parser);
    uint32_t outputTimeScale() const { return outputTimeScale_; }
    // 0 is refused (the scale stays): times at scale 0 cannot be read.
    void setOutputTimeScale(uint32_t scale);

    // Rebuilds the spans (no announcement); the document calls it after the movie changed.
    void updateSpeedWarp() { updateParabolas(); }
    // The input range is the frame source's movie from start to end, or 0 to 60 s without a
    // movie; a movie whose end is not after its start gets no spans.  Keys at or before the
    // start or after the end make no span of their own (the curve's values at the start and
    // the end still shape the first and last spans).
    void updateParabolas();
    const std::vector<Parabola>& parabolas() const { return spans_; }

    // Input to output time at outputTimeScale (truncated toward zero).  Times before the first
    // span keep their seconds; times after the last span continue at speed 1.  Undefined and
    // infinite times, and every time while there are no spans, are returned unchanged.
    // Output times are worked out from the exact input times of the spans' ends and of the
    // given time (no seconds), and cut to the time scale once.
    EXTimeValue outputTimeForInputTime(EXTimeValue input) const;
    // The inverse, with the same rules.
    EXTimeValue inputTimeForOutputTime(EXTimeValue output) const;
    // The end of the last span (truncated toward zero, as every output time); without spans the
    // frame source's duration; with neither {0, 0, finite}.
    EXTimeValue outputDuration() const;
    // Where the output of the whole movie ends, at time scale `scale`, rounded once to the
    // nearest unit: the spans run to the start of the movie's last frame, and that frame is
    // shown as long as the speed at the end makes it (its duration times the rate there).  The
    // movie's end is its frame source's; without a movie, or without spans, the output ends
    // where the map ends (the movie's own end when nothing is retimed).  An exported picture
    // that lasts a whole number of output frames thus ends on a frame's tick exactly.
    EXTimeValue outputEndOfMovie(int32_t scale) const;
    // The curve's value (and 2 to its power) at the input time of an output time.  Between
    // keys the curve is linear in log2 of the speed while the map's rate is linear in the
    // rate: for a picture's timing ask mapSpeedAtOutputTime.
    float logSpeedAtOutputTime(EXTimeValue output) const;
    float speedAtOutputTime(EXTimeValue output) const;
    // The speed of the map itself at an output time, d(input)/d(output): the inverse of the
    // span's rate there; 1 outside the spans and without spans.  Below 1 exactly where output
    // frames come closer together in input time than the output frame period.
    float mapSpeedAtOutputTime(EXTimeValue output) const;

    // Stops observing the channel (the owner calls it before letting the warper go).
    void prepareForDeallocation();

    // --- plat::Codable: "MCMovieSpeedWarper_outputTimeScale", "MCMovieSpeedWarper_logSpeedChannel".
    // Spans are not archived: they are rebuilt when the frame source is set.
    std::string archiveClassName() const override { return "MCMovieSpeedWarper"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    // Around every rebuild caused by a change of the curve.
    void outputDurationAboutToChange();
    void outputDurationChanged();

private:
    void channelChanged();
    // The spans and their exact ends from the curve and the movie (updateParabolas' first step).
    void buildParabolas();
    // Index of the span holding `seconds` by the given end field (t1 or out1); spans_.size()
    // when past the last.
    size_t spanIndex(double seconds, bool byOutput) const;
    // Output time of a finite `input` in units of 1/scale s, before any rounding; past the last
    // span at `pastEndRate`.  The span holding `input` is found by a binary search over the
    // spans' exact ends; the whole spans before it count with their running sum.
    long double outputUnits(EXTimeValue input, int32_t scale, double pastEndRate) const;
    // The running sums of the whole spans' output in units of 1/scale s: element k holds the
    // output of spans 0 to k - 1, added in that order (spans_.size() + 1 elements).
    std::vector<long double> runningOutputUnits(int32_t scale) const;
    // Rebuilds runningUnits_ at the output time scale (after the spans or the scale changed).
    void updateRunningOutputUnits();

    // --- main thread only
    std::vector<Parabola> spans_;
    // The spans' ends as the exact input times they were made from: span k runs from
    // bounds_[k] to bounds_[k + 1] (empty without spans).
    std::vector<EXTimeValue> bounds_;
    // runningOutputUnits(runningUnitsScale_), kept for the output time scale, which almost every
    // call maps to (empty without spans).
    std::vector<long double> runningUnits_;
    int32_t runningUnitsScale_ = 0;
    uint32_t outputTimeScale_ = 10000;
    std::shared_ptr<MCMovieParser> movieParser_;
    EXKeyFramedChannelPtr logSpeedChannel_;
    QMetaObject::Connection channelObservation_;
    plat::UndoManager* undoManager_ = nullptr;  // not owned
};
