#include "Ostrel/EXPathCategories.h"

std::optional<QPainterPath> ex_createCGPathClosed(const QPainterPath& path, bool closeLast) {
    if (path.elementCount() == 0) return std::nullopt;
    QPainterPath copy = path;
    if (closeLast) copy.closeSubpath();  // adds the line back to the sub-path's start unless it is there
    return copy;
}
