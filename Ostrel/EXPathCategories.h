// Copies of painter paths with their last sub-path closed on request.
//
// Any thread; no state.
#pragma once

#include <QPainterPath>

#include <optional>

// Empty for a path without elements; otherwise a copy with the same move, line and cubic-curve
// elements and closings, whose last sub-path is closed as well when `closeLast` is set and it
// does not end where it started.
std::optional<QPainterPath> ex_createCGPathClosed(const QPainterPath& path, bool closeLast);
inline std::optional<QPainterPath> ex_createCGPath(const QPainterPath& path) { return ex_createCGPathClosed(path, true); }
