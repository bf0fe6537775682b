// Key-framed channel: construction, reading, evaluation and archiving.  Editing, manipulation
// and templates are in EXKeyFramedChannelEdit.cpp.
#include "Ostrel/EXKeyFramedChannel.h"

#include "platform/EXException.h"
#include "platform/Log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

TARVIX_REGISTER_CODABLE(EXKeyFramedChannel, "EXKeyFramedChannel");

namespace {

// The largest finite float, standing for "no limit" in moveRangeForSelectedKeyframes.
constexpr float kFloatMax = 3.4028235e38f;

// Seconds of a time as the key search sees them: truncated toward zero to whole milliseconds.
float searchSeconds(float t) {
    // For example, 1.2345 is searched as 1.234.
    return float(ex_time_value_to_seconds(ex_time_value_from_seconds(1000, double(t))));
}

// Unordered against zero: undefined (or a finite value that cannot be read).
bool isUndefined(const EXTime& t) { return ex_time_value_compare(t.timeValue(), ex_time_value_zero()) == 2; }

// Swapping is its own inverse, so the same function serves writing and reading.
uint32_t bigEndian32(uint32_t v) {
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

}  // namespace

// --- records

TDHermiteParam ex_hermiteDataWithTCB(float tension, float continuity, float bias) {
    TDHermiteParam p;
    p.tension = tension;
    p.bias = bias;
    p.continuity = continuity;
    return p;
}

// A raw copy of the record in this machine's own layout and byte order. Archives use
// ex_encodableHermiteData instead, which fixes both.
std::vector<uint8_t> ex_hermiteBlock(const TDHermiteParam& param) {
    std::vector<uint8_t> block(sizeof param);
    std::memcpy(block.data(), &param, sizeof param);
    return block;
}

TDHermiteParam ex_hermiteParamFromBlock(const std::vector<uint8_t>& block) {
    // The size must match exactly before the copy, or memcpy would read past the end of a short
    // block.
    if (block.size() != sizeof(TDHermiteParam))
        EXException::raise(EXHermiteParamSizeMismatch);
    TDHermiteParam p;
    std::memcpy(&p, block.data(), sizeof p);
    return p;
}

// Writes three big-endian floats into the first 12 bytes and leaves the other 24 zero. A tension
// of 1.0 starts the block with the bytes 3F 80 00 00.
std::array<uint8_t, 36> ex_encodableHermiteData(const TDHermiteParam& param) {
    std::array<uint8_t, 36> out{};
    // The stored order is tension, bias, continuity, unlike the argument order of
    // ex_hermiteDataWithTCB; the decoder relies on the same order.
    const float tbc[3] = {param.tension, param.bias, param.continuity};
    for (int i = 0; i < 3; ++i) {
        const uint32_t be = bigEndian32(std::bit_cast<uint32_t>(tbc[i]));
        std::memcpy(out.data() + 4 * i, &be, 4);
    }
    return out;
}

TDHermiteParam ex_hermiteParamFromEncodedData(const std::vector<uint8_t>& block) {
    // All 36 bytes are required although only the first 12 are read.
    if (block.size() != 36)
        EXException::raise(EXHermiteParamSizeMismatch);
    float tbc[3];
    for (int i = 0; i < 3; ++i) {
        uint32_t be;
        std::memcpy(&be, block.data() + 4 * i, 4);
        tbc[i] = std::bit_cast<float>(bigEndian32(be));
    }
    TDHermiteParam p;
    p.tension = tbc[0];
    p.bias = tbc[1];
    p.continuity = tbc[2];
    return p;
}

// --- creation

EXKeyFramedChannel::EXKeyFramedChannel(const std::string& name) : EXChannel(name) {}

EXKeyFramedChannel::~EXKeyFramedChannel() = default;

std::shared_ptr<EXKeyFramedChannel> EXKeyFramedChannel::channelWithChannel(const EXChannel& other) {
    // The type must match exactly: an object of a derived class gives null, also through copy().
    if (typeid(other) != typeid(EXKeyFramedChannel))
        return nullptr;
    auto c = std::make_shared<EXKeyFramedChannel>();
    c->initWithChannel(other);
    const auto& o = static_cast<const EXKeyFramedChannel&>(other);
    c->values_ = o.values_;
    c->hermiteValues_ = o.hermiteValues_;
    // This copies pointers, so both channels refer to the same time objects, and changing one in
    // place would show in both.
    c->keys_ = o.keys_;
    c->savedValues_ = o.savedValues_;
    c->savedKeys_ = o.savedKeys_;
    c->savedHermiteValues_ = o.savedHermiteValues_;
    c->mode_ = o.mode_;
    c->repeat_ = o.repeat_;
    return c;
}

std::shared_ptr<EXChannel> EXKeyFramedChannel::copy() const { return channelWithChannel(*this); }

// --- reading

EXTimePtr EXKeyFramedChannel::keyframeAtIndex(size_t index) const {
    // Returns a copy, so a caller cannot alter the key and upset the sorted order.
    return index < keys_.size() ? keys_[index]->copy() : nullptr;
}

EXTimePtr EXKeyFramedChannel::firstKeyframe() const { return keys_.empty() ? nullptr : keys_.front()->copy(); }

EXTimePtr EXKeyFramedChannel::lastKeyframe() const { return keys_.empty() ? nullptr : keys_.back()->copy(); }

size_t EXKeyFramedChannel::indexOfKeyframe(const EXTime& key) const {
    // Keys are sorted by compare() and never undefined, so a binary search finds the equal one.
    auto it = std::lower_bound(keys_.begin(), keys_.end(), &key,
                               [](const EXTimePtr& k, const EXTime* t) { return k->compare(t) == -1; });
    // The search stops at the first key that is not earlier than the wanted one, which may be a
    // later key, so equality still has to be checked.
    if (it != keys_.end() && (*it)->isEqualTo(&key))
        return size_t(it - keys_.begin());
    return kNotFound;
}

float EXKeyFramedChannel::valueForKeyframeAtIndex(size_t index) const {
    // An index past the end gives 0, which cannot be told apart from a stored 0.
    return index < values_.size() ? values_[index] : 0.0f;
}

float EXKeyFramedChannel::valueForKeyframe(const EXTime& key) const {
    const size_t i = indexOfKeyframe(key);
    return i == kNotFound ? 0.0f : values_[i];
}

std::optional<TDHermiteParam> EXKeyFramedChannel::hermiteValueForKeyframe(const EXTime& key) const {
    const size_t i = indexOfKeyframe(key);
    if (i == kNotFound)
        return std::nullopt;
    return hermiteValues_[i];
}

std::vector<float> EXKeyFramedChannel::valuesForKeyframes(const std::vector<EXTimePtr>& keys) const {
    std::vector<float> out;
    out.reserve(keys.size());
    // Each entry produces one value, 0 for a null or unknown key, so the result lines up with the
    // input by index.
    for (const auto& k : keys)
        out.push_back(k ? valueForKeyframe(*k) : 0.0f);
    return out;
}

std::vector<TDHermiteParam> EXKeyFramedChannel::hermiteValuesForKeyframes(const std::vector<EXTimePtr>& keys) const {
    std::vector<TDHermiteParam> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
        const size_t i = k ? indexOfKeyframe(*k) : kNotFound;
        // Unlike valuesForKeyframes, an unknown or null key raises here, and no partial list is
        // returned.
        if (i == kNotFound)
            EXException::raise(NSInvalidArgumentException, "hermiteValuesForKeyframes: not a key of the channel");
        out.push_back(hermiteValues_[i]);
    }
    return out;
}

std::vector<EXTimePtr> EXKeyFramedChannel::keyframesBetween(const EXTime& start, const EXTime& end) const {
    const float s = start.time(), e = end.time();
    std::vector<EXTimePtr> out;
    for (const auto& k : keys_) {
        const float t = k->time();
        // Both ends are included; a start later than the end gives an empty list.
        if (s <= t && t <= e)
            out.push_back(k->copy());
    }
    return out;
}

long EXKeyFramedChannel::keyframeIndexPrecedingTime(const EXTime& time) const {
    return precedingIndex(time.time());
}

// Gives the index of the last key at or before t, -1 when t lies before the first key, and -2 when
// there are no keys. With keys at 0, 1 and 2, t = 1 gives 1, t = -0.5 gives -1 and t = 5 gives 2.
long EXKeyFramedChannel::precedingIndex(float t) const {
    if (keys_.empty())
        return -2;
    // NaN compares false with every key, so the search would run to the end and report the last
    // key.
    if (std::isnan(t))
        return -1;
    // Float seconds never decrease along the sorted keys.
    auto it = std::upper_bound(keys_.begin(), keys_.end(), t,
                               [](float v, const EXTimePtr& k) { return v < k->time(); });
    return long(it - keys_.begin()) - 1;
}

std::optional<std::pair<EXTimePtr, EXTimePtr>> EXKeyFramedChannel::boundingKeyframesForTime(const EXTime& time) const {
    if (keys_.empty())
        return std::nullopt;
    for (size_t i = 0; i < keys_.size(); ++i) {
        // Finds the first key strictly later than the time. With keys 0, 1, 2, time 1 gives the
        // pair (1, 2), and a time before 0 gives (0, 0). The pair holds the channel's own key
        // objects, not copies.
        if (keys_[i]->compare(&time) == 1)
            return std::make_pair(keys_[i == 0 ? 0 : i - 1], keys_[i]);
    }
    return std::make_pair(keys_.back(), keys_.back());
}

float EXKeyFramedChannel::valueForTime(const EXTime& time) const {
    const size_t n = keys_.size();
    float t = time.time();
    // Repeating maps t back into the span of the keys first; the lookup below then works the same
    // for all modes.
    if ((repeat_ == kEXKeyFramedRepeatLoop || repeat_ == kEXKeyFramedRepeatPingPong) && n > 1) {
        const float t0 = keys_.front()->time(), t1 = keys_.back()->time();
        // Keys that share one time in float seconds would give a period of zero and a division by
        // it.
        if (t0 < t1) {
            const float period = t1 - t0;
            // floor, not truncation, keeps times before the first key in the right period. With
            // keys from 1 to 3, t = 6 gives k = 2 and becomes 2; t = 0 gives k = -1 and also
            // becomes 2.
            const float k = std::floor((t - t0) / period);
            t = t - period * k;
            // Odd periods run backwards. With keys from 1 to 3, t = 3.5 gives k = 1 and 1.5,
            // mirrored to 3 - 0.5 = 2.5. The test is against 0 because fmod returns -1 for
            // negative odd periods.
            if (repeat_ == kEXKeyFramedRepeatPingPong && std::fmod(k, 2.0f) != 0.0f)
                t = t1 - (t - t0);
        }
    }
    if (n == 0)
        return 0.0f;
    // Only the search uses whole milliseconds; the interpolation receives the full t.
    const long i = precedingIndex(searchSeconds(t));
    // Without repeat, the first value holds before the first key, and a single key is constant in
    // every repeat mode.
    if ((i == -1 && repeat_ == kEXKeyFramedRepeatNone) || n == 1)
        return values_.front();
    // Holds the last value from the last key on; otherwise segmentValue would take the wrap
    // segment back to the first key.
    if (repeat_ == kEXKeyFramedRepeatNone && i == long(n) - 1)
        return values_.back();
    return segmentValue(i, t);
}

// The value inside the segment after key i (i = -1 or n - 1: the wrap segment from the last key
// back to the first).
float EXKeyFramedChannel::segmentValue(long i, float t) const {
    const size_t n = keys_.size();
    // Adding n before the modulo handles i = -1, where the unsigned sum wraps round to n - 1. With
    // three keys, both i = -1 and i = 2 give a = 2 and b = 0.
    const size_t a = (size_t(i) + n) % n;
    const size_t b = (size_t(i) + 1 + n) % n;
    const float ta = keys_[a]->time(), tb = keys_[b]->time();
    const float va = values_[a], vb = values_[b];

    switch (mode_) {
    case kEXKeyFramedChannelStep:
        return va;
    case kEXKeyFramedChannelLinear:
        // The fraction is the part of the segment still ahead. From 10 at time 0 to 20 at time 2,
        // t = 0.5 gives -10 x 0.75 + 20 = 12.5. Equal times would divide by zero, so the value of
        // a is used.
        return ta != tb ? (va - vb) * ((tb - t) / (tb - ta)) + vb : va;
    case kEXKeyFramedChannelHermite: {
        if (ta == tb)
            return va;
        const bool hasPrev = i >= 1;
        // The key after b exists only when i + 2 is a valid index. A missing neighbour is replaced
        // by the segment's own end, which makes its value difference zero.
        const bool hasNext = i + 3 <= long(n) && n > 2;
        const float tp = hasPrev ? keys_[size_t(i - 1)]->time() : ta;
        const float vp = hasPrev ? values_[size_t(i - 1)] : va;
        const float tq = hasNext ? keys_[size_t(i + 2)]->time() : tb;
        const float vq = hasNext ? values_[size_t(i + 2)] : vb;
        // Adjusts the slope for uneven key spacing. Evenly spaced keys give 1; if the gap before a
        // is twice the segment, the factor is 2 / 3. Without a previous key it is 2, which cancels
        // the halving below, so with neutral parameters the slope is simply vb - va.
        const float fOut = tp < tb ? float(2.0 * (double(tb) - ta) / (double(tb) - tp)) : 1.0f;
        const float fIn = ta < tq ? float(2.0 * (double(tb) - ta) / (double(tq) - ta)) : 1.0f;
        const TDHermiteParam& ha = hermiteValues_[a];
        const TDHermiteParam& hb = hermiteValues_[b];
        // Slope of the curve leaving a, in value per segment. With tension, bias and continuity 0
        // and even spacing it is the mean of the two neighbouring differences: values 0, 10, 30
        // give (10 + 20) / 2 = 15.
        const float da = float(double(fOut) * ((1.0 - ha.tension) / 2.0) *
                               ((1.0 + ha.bias) * (1.0 + ha.continuity) * (double(va) - vp) +
                                (1.0 - ha.bias) * (1.0 - ha.continuity) * (double(vb) - va)));
        // Slope arriving at b. The continuity signs are the reverse of those for da, so a
        // continuity other than 0 can make the slopes on the two sides of a key differ and form a
        // corner.
        const float sb = float(double(fIn) * ((1.0 - hb.tension) / 2.0) *
                               ((1.0 + hb.bias) * (1.0 - hb.continuity) * (double(vb) - va) +
                                (1.0 - hb.bias) * (1.0 + hb.continuity) * (double(vq) - vb)));
        // Runs from 0 at a to 1 at b.
        const float s = 1.0f - (tb - t) / (tb - ta);
        const float s2 = s * s, s3 = s2 * s;
        // The Hermite blend gives exactly va at s = 0 and vb at s = 1, where the slope weights
        // vanish. Halfway, the weights are 0.5, 0.5, 0.125 and -0.125.
        return (2 * s3 - 3 * s2 + 1) * va + (-2 * s3 + 3 * s2) * vb + (s3 - 2 * s2 + s) * da + (s3 - s2) * sb;
    }
    default:
        // Reached for a mode_ that is none of the three; initWithCoder stores the archived number
        // without checking it.
        return 0.0f;
    }
}

EXRect EXKeyFramedChannel::boundingRect() const {
    // The width of 10 from time 0 remains when there are no keys or they span practically no time.
    EXRect r{0.0, 0.0, 10.0, 0.0};
    if (!keys_.empty()) {
        const double first = keys_.front()->time(), last = keys_.back()->time();
        if (std::fabs(last - first) >= 1e-6) {
            r.x = first;
            r.width = last - first;
        }
    }
    float vmin = 0.0f, vmax = 0.0f;  // the range always holds 0
    for (const auto& k : keys_) {
        // The height is measured from the curve at the key times only, not between them.
        const float v = valueForTime(*k);
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
    }
    r.height = double(vmax) - double(vmin);
    // As the range contains 0, this means that all sampled values are practically 0; the rectangle
    // then runs from -1 to 1 so that it keeps a height. Values 3 and 5 instead give y = 0 and
    // height 5.
    if (std::fabs(r.height) < 1e-6) {
        r.y = -1.0;
        r.height = 2.0;
    } else {
        r.y = vmin;
    }
    return r;
}

EXRect EXKeyFramedChannel::boundingRectInUserUnit() const {
    EXRect r = boundingRect();
    // Both edges are converted and then subtracted, because converting the height itself would go
    // wrong for a unit with an offset.
    const float top = float(r.y + r.height);
    const double y = convertValueToUserUnit(float(r.y));
    r.height = double(convertValueToUserUnit(top)) - y;
    r.y = y;
    return r;
}

std::vector<EXTimePtr> EXKeyFramedChannel::keyframesForBoundingRect(const EXRect& rect) const {
    std::vector<EXTimePtr> out;
    for (size_t i = 0; i < keys_.size(); ++i) {
        const double t = keys_[i]->time(), v = values_[i];
        // All four edges count as inside. The stored values are compared, not the evaluated curve,
        // and the channel's own key objects are returned.
        if (rect.x <= t && t <= rect.x + rect.width && rect.y <= v && v <= rect.y + rect.height)
            out.push_back(keys_[i]);
    }
    return out;
}

TDKeyMoveRange EXKeyFramedChannel::moveRangeForSelectedKeyframes(const std::vector<EXTimePtr>& selection) const {
    if (selection.empty() || keys_.empty())
        return {0.0f, 0.0f};
    auto selected = [&](const EXTimePtr& key) {
        return std::any_of(selection.begin(), selection.end(),
                           [&](const EXTimePtr& s) { return s && key->isEqualTo(s.get()); });
    };
    // Starts without limits; a side keeps its huge bound when no unselected key lies beyond the
    // selection there.
    TDKeyMoveRange r{-kFloatMax, kFloatMax};
    bool prevSelected = selected(keys_.front());
    for (size_t i = 1; i < keys_.size(); ++i) {
        const bool sel = selected(keys_[i]);
        const float t = keys_[i]->time(), tPrev = keys_[i - 1]->time();
        // Only neighbours of which one is selected and the other not limit the move, since
        // selected keys move together. With keys at 0, 1 and 3 and only 1 selected, the offsets
        // run from -1 to 2.
        if (prevSelected && !sel)
            r.maxOffset = std::min(r.maxOffset, t - tPrev);
        else if (!prevSelected && sel)
            r.minOffset = std::max(r.minOffset, tPrev - t);
        prevSelected = sel;
    }
    return r;
}

// --- archive

void EXKeyFramedChannel::encodeWithCoder(plat::KeyedArchiver& coder) const {
    // Checked before anything is written, because the three lists are matched by index alone when
    // read back.
    if (keys_.size() != values_.size() || keys_.size() != hermiteValues_.size())
        EXException::raise("Key-value mismatch");
    EXChannel::encodeWithCoder(coder);
    plat::ArchiveArray keys, values, blocks;
    for (size_t i = 0; i < keys_.size(); ++i) {
        keys.emplace_back(keys_[i]);
        values.emplace_back(double(values_[i]));
        const auto data = ex_encodableHermiteData(hermiteValues_[i]);
        blocks.emplace_back(std::vector<uint8_t>(data.begin(), data.end()));
    }
    coder.encodeObject(std::move(keys), "keys");
    coder.encodeObject(std::move(values), "values");
    coder.encodeObject(std::move(blocks), "hermiteValues");
    coder.encodeInt32(mode_, "mode");
    coder.encodeInt32(repeat_, "repeat");
}

void EXKeyFramedChannel::initWithCoder(plat::KeyedUnarchiver& coder) {
    EXChannel::initWithCoder(coder);
    // These values must stay alive for the whole method, since the arrays below are references
    // into them.
    const plat::ArchiveValue keysValue = coder.decodeObject("keys");
    const plat::ArchiveValue valuesValue = coder.decodeObject("values");
    const plat::ArchiveValue blocksValue = coder.decodeObject("hermiteValues");
    static const plat::ArchiveArray kEmpty;
    const plat::ArchiveArray& keys = keysValue.array() ? *keysValue.array() : kEmpty;
    const plat::ArchiveArray& values = valuesValue.array() ? *valuesValue.array() : kEmpty;
    const plat::ArchiveArray& blocks = blocksValue.array() ? *blocksValue.array() : kEmpty;

    bool consistent = values.size() == keys.size() && blocks.size() == keys.size();
    // With a different number of blocks there is no telling which belongs to which key, so none is
    // used and the parameters keep their defaults.
    const bool useBlocks = blocks.size() == keys.size();
    // Keeps each key together with its value and parameters while the list is sorted.
    struct Entry {
        EXTimePtr key;
        float value;
        TDHermiteParam param;
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < keys.size(); ++i) {
        EXTimePtr key = keys[i].objectAs<EXTime>();
        // An undefined time has no order against others and would break the sort and every later
        // binary search, so its entry is dropped.
        if (!key || isUndefined(*key)) {
            consistent = false;
            continue;
        }
        // The index is that of the archived list, so a dropped key does not shift the values after
        // it. A missing value becomes 0.
        Entry e{key, i < values.size() ? float(values[i].real()) : 0.0f, {}};
        if (useBlocks) {
            const auto* data = blocks[i].data();
            // The size is tested here because the decoder raises on a wrong one, which would abort
            // the whole load.
            if (data && data->size() == 36)
                e.param = ex_hermiteParamFromEncodedData(*data);
            else
                consistent = false;
        }
        entries.push_back(std::move(e));
    }
    // The channel relies on sorted, unique keys: a damaged list is put in order (the first of
    // equal keys wins).
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key->compare(b.key.get()) == -1; });
    values_.clear();
    hermiteValues_.clear();
    keys_.clear();
    for (auto& e : entries) {
        // Equal keys are adjacent after the sort. Archived keys 2, 1, 1 with values 5, 6, 7 end as
        // key 1 with 6 and key 2 with 5.
        if (!keys_.empty() && keys_.back()->isEqualTo(e.key.get())) {
            consistent = false;
            continue;
        }
        keys_.push_back(std::move(e.key));
        values_.push_back(e.value);
        hermiteValues_.push_back(e.param);
    }
    // Damage is only logged, and the channel keeps the entries that could be used.
    if (!consistent)
        plat::log("Inconsistent Values/Keys pairs in channel");
    // The saved copies are not part of the archive, so any from before the load are discarded.
    savedValues_.clear();
    savedKeys_.clear();
    savedHermiteValues_.clear();
    mode_ = coder.decodeInt32("mode");
    repeat_ = coder.decodeInt32("repeat");
}
