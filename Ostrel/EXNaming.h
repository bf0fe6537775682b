// Proposes unique names for new items (probes, effects): "Probe 1", "Probe 2", ...
#pragma once

#include <QString>

#include <set>
#include <string>
#include <string_view>

class EXNameUtils {
public:
    // The names already given, told one by one, and the first of "<prefix> 1", "<prefix> 2", ...
    // that equals none of them.  Only a name that could be a proposal (the prefix, a space and
    // the number's digits) is kept, as its number: however long the others are, nothing of them
    // is copied.
    class TakenNames {
    public:
        explicit TakenNames(std::string prefix) : prefix_(std::move(prefix)) {}
        void add(std::string_view name);
        void add(const QString& name);
        std::string proposal() const;

    private:
        std::string prefix_;
        std::set<unsigned long long> numbers_;
    };
};
