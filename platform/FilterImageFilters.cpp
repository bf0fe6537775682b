// The filter registry and the Filter object.  The built-in table lives in
// FilterImageBuiltins.cpp.
#include "platform/FilterImageFilters.h"

#include <mutex>

#include "platform/EXException.h"

namespace plat {

std::vector<FilterDescriptor> builtinFilterDescriptors();  // FilterImageBuiltins.cpp

namespace {

// The mutex guards the map, not the descriptors: those are const and shared, so a filter keeps its
// descriptor alive and reads it without the lock.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const FilterDescriptor>> byName;
};

Registry& registry() {
    // Initialising a function-local static is thread-safe, so the built-in table is loaded once,
    // on first use. The registry is never deleted, so it stays usable while other static objects
    // are being destroyed.
    static Registry* r = [] {
        auto* reg = new Registry;
        for (FilterDescriptor& d : builtinFilterDescriptors()) {
            // The name is copied first because the next line moves the descriptor away, and its
            // name with it. If the table held a name twice, the later entry would replace the
            // earlier one.
            std::string name = d.name;
            reg->byName[name] = std::make_shared<const FilterDescriptor>(std::move(d));
        }
        return reg;
    }();
    return *r;
}

// An unset value (monostate) matches no type, so setValue has to let it through before calling
// this.
bool typeMatches(FilterInputType type, const FilterValue& value) {
    switch (type) {
    case FilterInputType::Number: return std::holds_alternative<double>(value);
    case FilterInputType::Vector: return std::holds_alternative<FilterVector>(value);
    case FilterInputType::Color: return std::holds_alternative<FilterColor>(value);
    case FilterInputType::Transform: return std::holds_alternative<AffineTransform>(value);
    case FilterInputType::Image: return std::holds_alternative<FilterImage>(value);
    }
    return false;
}

}  // namespace

// The lock covers the lookup and the construction. The returned filter has its own values, so two
// filters of one name don't affect each other.
std::shared_ptr<Filter> Filter::filterWithName(const std::string& name) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.byName.find(name);
    if (it == reg.byName.end()) return nullptr;
    return std::shared_ptr<Filter>(new Filter(it->second));
}

// emplace leaves an existing entry alone and reports false, so a built-in filter can't be
// replaced. The check for an output function is what lets outputImage call it without testing.
bool Filter::registerFilter(FilterDescriptor descriptor) {
    if (!descriptor.output || descriptor.name.empty()) return false;
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::string name = descriptor.name;
    return reg.byName.emplace(name, std::make_shared<const FilterDescriptor>(std::move(descriptor))).second;
}

std::vector<std::string> Filter::filterNames() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::vector<std::string> names;
    // The map is ordered by key, so the names come out sorted.
    for (const auto& entry : reg.byName) names.push_back(entry.first);
    return names;
}

// Values are set in list order, so the last one wins for a repeated key. An unknown name returns
// nil before the keys are looked at, so no exception arises from them.
FilterImage Filter::apply(const std::string& name,
                          std::initializer_list<std::pair<std::string, FilterValue>> values) {
    auto filter = filterWithName(name);
    if (!filter) return {};
    for (const auto& [key, value] : values) filter->setValue(key, value);
    return filter->outputImage();
}

Filter::Filter(std::shared_ptr<const FilterDescriptor> descriptor) : descriptor_(std::move(descriptor)) {
    setDefaults();
}

std::vector<std::string> Filter::inputKeys() const {
    std::vector<std::string> keys;
    for (const FilterInput& input : descriptor_->inputs) keys.push_back(input.key);
    return keys;
}

// Leaves exactly one entry for each declared input, unset ones included. The constructor relies on
// this to establish the key set, setValue keeps it, and value() and the output functions count on
// it.
void Filter::setDefaults() {
    values_.clear();
    for (const FilterInput& input : descriptor_->inputs) values_[input.key] = input.defaultValue;
}

// Searches the declared inputs rather than the map because the type is needed too. The minimum and
// maximum of the input play no part here.
void Filter::setValue(const std::string& key, FilterValue value) {
    for (const FilterInput& input : descriptor_->inputs) {
        if (input.key != key) continue;
        if (!std::holds_alternative<std::monostate>(value) && !typeMatches(input.type, value))
            EXException::raise(NSInvalidArgumentException,
                               "wrong value type for " + key + " of " + descriptor_->name);
        values_[key] = std::move(value);
        return;
    }
    EXException::raise("NSUnknownKeyException", descriptor_->name + " has no input " + key);
}

// The reference points into the filter's own map: a later setValue on the key changes what it
// shows, and setDefaults destroys the entry it refers to.
const FilterValue& Filter::value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end())
        EXException::raise("NSUnknownKeyException", descriptor_->name + " has no input " + key);
    return it->second;
}

// Runs without the registry lock, so an output function may itself look up or apply other filters;
// the mutex isn't recursive and would otherwise deadlock.
FilterImage Filter::outputImage() const { return descriptor_->output(values_); }

// Nothing is converted: a one-component vector stored under the key gives the fallback, just as an
// unset or absent value does.
double filterNumber(const FilterValues& values, const std::string& key, double fallback) {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<double>(it->second)) return fallback;
    return std::get<double>(it->second);
}

FilterImage filterImage(const FilterValues& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<FilterImage>(it->second)) return {};
    return std::get<FilterImage>(it->second);
}

FilterColor filterColor(const FilterValues& values, const std::string& key, FilterColor fallback) {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<FilterColor>(it->second)) return fallback;
    return std::get<FilterColor>(it->second);
}

FilterVector filterVector(const FilterValues& values, const std::string& key, FilterVector fallback) {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<FilterVector>(it->second)) return fallback;
    return std::get<FilterVector>(it->second);
}

// The fallback is a default-constructed transform, which is the identity, so an unset transform
// leaves the image where it is.
AffineTransform filterTransform(const FilterValues& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end() || !std::holds_alternative<AffineTransform>(it->second)) return {};
    return std::get<AffineTransform>(it->second);
}

}  // namespace plat
