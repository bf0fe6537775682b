// Proposes unique names for new items (probes, effects): "Probe 1", "Probe 2", ...
#pragma once

#include <string>
#include <vector>

class EXNameUtils {
public:
    // The first of "<prefix> 1", "<prefix> 2", ... that equals none of `existingNames`.
    static std::string proposeAvailableNameFromPrefix(const std::string& prefix,
                                                      const std::vector<std::string>& existingNames);
};
