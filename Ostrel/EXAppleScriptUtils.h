// Calling a handler in a script file of the desktop's scripting language.  This desktop has no
// such scripting service, so the call does nothing; it stays so that callers need no special case.
#pragma once

#include <string>

class EXAppleScriptUtils {
public:
    // Does nothing (the result and any error of a script call are ignored anyway).
    static void executeAppleScript(const std::string& path, const std::string& functionName,
                                   const std::string& argument) {
        (void)path;
        (void)functionName;
        (void)argument;
    }
};
