// tdDeepCopy: a list of copies of each element (keys, channels, groups), as the curve editor's
// drags and the channel containers need them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

// A list of copies of each element, in order (each element's copy()); null elements stay null.
template <class T>
auto tdDeepCopy(const std::vector<std::shared_ptr<T>>& list) {
    using Copy = decltype(std::declval<const T&>().copy());
    std::vector<Copy> out;
    out.reserve(list.size());
    for (const auto& e : list)
        out.push_back(e ? e->copy() : Copy());
    return out;
}
