#include "Ostrel/EXNaming.h"

#include <unordered_set>

std::string EXNameUtils::proposeAvailableNameFromPrefix(const std::string& prefix,
                                                        const std::vector<std::string>& existingNames) {
    const std::unordered_set<std::string> taken(existingNames.begin(), existingNames.end());
    // At most taken.size() candidates can be taken, so this ends by n = taken.size() + 1.
    for (size_t n = 1;; ++n) {
        std::string candidate = prefix + " " + std::to_string(n);
        if (!taken.count(candidate))
            return candidate;
    }
}
