// Key-framed channel: editing with undo, one-step drags and templates.
#include "Ostrel/EXKeyFramedChannel.h"

#include "Ostrel/EXChannelDeepCopy.h"

#include "Ostrel/EXUnitController.h"
#include "platform/EXException.h"
#include "platform/UndoManager.h"

#include <QPointer>

#include <algorithm>

namespace {

// Runs a composite edit as one change for observers.
class ChangeBatch {
public:
    // The caller must have called beginChangeBatch() first, because this object only guarantees
    // the matching end.
    explicit ChangeBatch(std::function<void()> end) : end_(std::move(end)) {}
    // Runs on every exit from the scope, exceptions included, so a batch is not left open when an
    // edit throws. A copy of the object would run end_ a second time, and an exception leaving
    // end_ would terminate the program, since destructors are noexcept.
    ~ChangeBatch() { end_(); }

private:
    std::function<void()> end_;
};

}  // namespace

// The actions passed in call the edit methods again, and these come back here to record the
// opposite action. An action finds its key by time rather than by index, since indices shift as
// keys come and go.
void EXKeyFramedChannel::registerUndo(std::function<void(EXKeyFramedChannel&)> action) {
    if (isManipulating())
        return;
    plat::UndoManager* um = undoManager();
    if (!um)
        return;
    // The channel may be gone when the action runs: then it does nothing.
    QPointer<EXKeyFramedChannel> self(this);
    um->registerUndo(this, [self, action = std::move(action)] {
        if (self)
            action(*self);
    });
}

void EXKeyFramedChannel::setValue_hermiteValue_forKeyframe(float value, const TDHermiteParam& param, const EXTime& key) {
    if (ex_time_value_compare(key.timeValue(), ex_time_value_zero()) == 2)
        return;  // an undefined time cannot be ordered among the keys
    // Batches nest: setValues and setFromTemplate open their own around repeated calls of this
    // method.
    beginChangeBatch();
    ChangeBatch batch([this] { endChangeBatch(); });
    const size_t idx = indexOfKeyframe(key);
    EXChannel::setValue_forTime(value, key);
    // Captured by value in the undo actions, so they do not depend on the caller's time object
    // staying alive or unchanged.
    const EXTime keyCopy(key.timeValue());
    if (idx != kNotFound) {
        const float oldValue = values_[idx];
        const TDHermiteParam oldParam = hermiteValues_[idx];
        registerUndo([oldValue, oldParam, keyCopy](EXKeyFramedChannel& c) {
            c.setValue_hermiteValue_forKeyframe(oldValue, oldParam, keyCopy);
        });
        values_[idx] = value;
        hermiteValues_[idx] = param;
    } else {
        // Before the first later key; at the end when no key is later.
        auto it = std::find_if(keys_.begin(), keys_.end(),
                               [&](const EXTimePtr& k) { return k->compare(&key) == 1; });
        // The position must be taken before the insertion, which invalidates the iterator, and it
        // then places the value and parameters at the same index. With keys at 0, 1 and 3 s, a new
        // key at 2 s stops at the key 3, so all three lists insert at index 2.
        const auto pos = it - keys_.begin();
        keys_.insert(it, key.copy());
        values_.insert(values_.begin() + pos, value);
        hermiteValues_.insert(hermiteValues_.begin() + pos, param);
        registerUndo([keyCopy](EXKeyFramedChannel& c) { c.removeValueForKeyframe(keyCopy); });
    }
    didChange();
}

void EXKeyFramedChannel::setValues(const std::vector<float>& values, const std::vector<TDHermiteParam>& params,
                                   const std::vector<EXTimePtr>& keys) {
    // Checked before the batch opens and before the first key is set, so a mismatch leaves the
    // channel untouched.
    if (values.size() != keys.size() || params.size() != keys.size())
        EXException::raise(NSInvalidArgumentException, "setValues: lists of different lengths");
    beginChangeBatch();
    ChangeBatch batch([this] { endChangeBatch(); });
    // The input need not be sorted, since each call finds its own place. Null keys are skipped
    // with their values, and of two equal keys the later entry wins.
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i])
            setValue_hermiteValue_forKeyframe(values[i], params[i], *keys[i]);
    invalidate();
}

void EXKeyFramedChannel::modifyHermiteParam(const TDHermiteParam* param, const EXTime& key) {
    if (!param)
        return;
    const size_t idx = indexOfKeyframe(key);
    if (idx == kNotFound)
        return;
    const TDHermiteParam old = hermiteValues_[idx];
    const EXTime keyCopy(key.timeValue());
    // The closure owns its copy of the old record, so the pointer it passes stays valid for the
    // whole call.
    registerUndo([old, keyCopy](EXKeyFramedChannel& c) { c.modifyHermiteParam(&old, keyCopy); });
    hermiteValues_[idx] = *param;
    invalidate();
    didChange();
}

void EXKeyFramedChannel::modifyHermiteValue(const std::vector<uint8_t>& block, const EXTime& key) {
    // Decoding comes before the key lookup, so a block of the wrong length throws even when the
    // time is not a key.
    const TDHermiteParam p = ex_hermiteParamFromBlock(block);
    modifyHermiteParam(&p, key);
}

void EXKeyFramedChannel::removeValueForKeyframe(const EXTime& key) {
    const size_t idx = indexOfKeyframe(key);
    if (idx == kNotFound)
        return;
    const float oldValue = values_[idx];
    const TDHermiteParam oldParam = hermiteValues_[idx];
    const EXTime keyCopy(key.timeValue());
    registerUndo([oldValue, oldParam, keyCopy](EXKeyFramedChannel& c) {
        c.setValue_hermiteValue_forKeyframe(oldValue, oldParam, keyCopy);
    });
    // The same index is erased from all three lists, which keeps them parallel.
    keys_.erase(keys_.begin() + long(idx));
    values_.erase(values_.begin() + long(idx));
    hermiteValues_.erase(hermiteValues_.begin() + long(idx));
    invalidate();
    didChange();
}

void EXKeyFramedChannel::removeValuesForKeyframes(const std::vector<EXTimePtr>& keys) {
    beginChangeBatch();
    ChangeBatch batch([this] { endChangeBatch(); });
    for (const auto& k : keys)
        if (k)
            removeValueForKeyframe(*k);
}

void EXKeyFramedChannel::removeAllKeyframes() {
    if (keys_.empty())
        return;
    // The key objects are copied too, so the recorded action keeps the old times even if a stored
    // object is altered later.
    registerUndo([values = values_, params = hermiteValues_, keys = tdDeepCopy(keys_)](EXKeyFramedChannel& c) {
        c.setValues(values, params, keys);
    });
    keys_.clear();
    values_.clear();
    hermiteValues_.clear();
    // Observers (the speed map, the curve editor) must hear of it like of any other change.
    invalidate();
    didChange();
}

void EXKeyFramedChannel::setValuesFromKeyFramedChannel(const EXKeyFramedChannel* other) {
    // Without this test the removal below would empty the very lists that are to be read.
    if (other == this)
        return;
    beginChangeBatch();
    ChangeBatch batch([this] { endChangeBatch(); });
    removeAllKeyframes();
    if (other)
        setValues(other->values_, other->hermiteValues_, other->keys_);
}

void EXKeyFramedChannel::startManipulating() {
    // This snapshot includes the Hermite parameters, because stopManipulating restores them. Keys
    // are deep-copied so that a time changed in place during the drag still differs from the saved
    // one.
    savedValues_ = values_;
    savedKeys_ = tdDeepCopy(keys_);
    savedHermiteValues_ = hermiteValues_;
    EXChannel::startManipulating();
}

void EXKeyFramedChannel::stopManipulating() {
    if (!isManipulating())
        return;  // no snapshot to compare with
    // Values are compared exactly, and the four-iterator form of std::equal also reports lists of
    // different lengths as different. A key dragged from 1 s to 2 s and back to 1 s counts as
    // unchanged.
    const bool unchanged =
        values_ == savedValues_ &&
        std::equal(keys_.begin(), keys_.end(), savedKeys_.begin(), savedKeys_.end(),
                   [](const EXTimePtr& a, const EXTimePtr& b) { return a->isEqualTo(b.get()); });
    if (unchanged) {
        EXChannel::stopManipulating();
        return;
    }
    beginChangeBatch();
    ChangeBatch batch([this] { endChangeBatch(); });
    // The final state has to be copied out, since removeAllKeyframes clears the members.
    const auto finalValues = values_;
    const auto finalParams = hermiteValues_;
    const auto finalKeys = tdDeepCopy(keys_);
    // Back to the snapshot without recording, then forward again recording: the inverse of the
    // second half restores the snapshot, all in the undo group of the current event.
    removeAllKeyframes();
    setValues(savedValues_, savedHermiteValues_, savedKeys_);
    // Ends the manipulating state that registerUndo tests, so it must stand between the two
    // halves. For a key dragged from 1 s to 2 s, the key is back at 1 s here, and only the step
    // from 1 s to 2 s is recorded.
    EXChannel::stopManipulating();
    removeAllKeyframes();
    setValues(finalValues, finalParams, finalKeys);
}

// --- templates

namespace {

struct TemplateKey {
    float seconds, value;
};

// Names match exactly, case included. The result points into a static table, so it stays valid and
// must not be freed; null means an unknown name.
const std::vector<TemplateKey>* templateKeys(const std::string& name) {
    static const std::vector<std::pair<std::string, std::vector<TemplateKey>>> table = {
        {"Zero", {{0, 0}}},
        {"One", {{0, 1}}},
        {"Linear", {{0, 0}, {1, 1}}},
        {"Smooth", {{0, 0}, {0.3f, 0.2f}, {0.7f, 0.8f}, {1, 1}}},
        {"Accelerate", {{0, 0}, {0.6f, 0.3f}, {1, 1}}},
        {"Decelerate", {{0, 0}, {0.4f, 0.7f}, {1, 1}}},
        {"Springy", {{0, 0}, {0.15f, 0.5f}, {0.3f, 0.2f}, {0.45f, 0.7f}, {0.6f, 0.4f}, {0.75f, 0.9f},
                     {0.9f, 0.7f}, {0.95f, 0.92f}, {1, 1}}},
        {"Overshoot", {{0, 0}, {0.3f, -0.2f}, {0.7f, 1.2f}, {1, 1}}},
        {"Hat", {{0, 0}, {0.5f, 1}, {1, 0}}},
        {"Discrete", {{0, 0}, {0.45f, 0.2f}, {0.55f, 0.8f}, {1, 1}}},
    };
    for (const auto& [n, keys] : table)
        if (n == name)
            return &keys;
    return nullptr;
}

}  // namespace

const std::vector<std::string>& EXKeyFramedChannel::templateNames() {
    // Each name here needs an entry of the same spelling in the table of templateKeys, or
    // setFromTemplate does nothing for it.
    static const std::vector<std::string> names = {"Zero",       "One",     "Linear",    "Smooth", "Accelerate",
                                                   "Decelerate", "Springy", "Overshoot", "Hat",    "Discrete"};
    return names;
}

// The order is that of templateNames, so an index into one list fits the other. setFromTemplate
// expects the untranslated name.
std::vector<std::string> EXKeyFramedChannel::localiazedTemplateNames() {
    std::vector<std::string> out;
    for (const auto& n : templateNames())
        out.push_back(ex_ostrelTranslate(n));
    return out;
}

void EXKeyFramedChannel::setFromTemplate(const std::string& name) {
    const auto* keys = templateKeys(name);
    if (!keys)
        return;
    beginChangeBatch();
    ChangeBatch batch([this] { endChangeBatch(); });
    // Comes after the name check, so an unknown name does not cost the channel its keys.
    removeAllKeyframes();
    // The curve's shape still depends on the channel's mode: in step mode "Linear" gives 0 at 0.5
    // s and reaches 1 only at 1 s.
    for (const auto& k : *keys)
        setValue_forKeyframe(k.value, *EXTime::timeWithReal(k.seconds));
}
