/*
 * Turns OpenGL selection records into a tree of pick entries. Each record is walked from its root
 * pair inwards, and each further pair asks the object found just before it for the child, so the
 * order of the names decides the lookup.
 */
#include "Ostrel/Views/EXPicking.h"

#include "platform/EXException.h"

std::shared_ptr<EXPickEntry> EXPickEntry::treeFromHits(const GLuint* buffer, size_t words, GLint hits,
                                                       std::shared_ptr<EXPickable> root) {
    auto tree = pickEntryWithName(kEXPickRootName, 0, std::move(root));
    if (hits <= 0 || !buffer) return tree;
    size_t at = 0;
    for (GLint h = 0; h < hits; ++h) {
        // A record is a name count, two depth words and then the names: the root pair and one
        // child pair give n = 4 and take 7 words. The space left is found by subtraction, so a
        // huge n cannot overflow the test.
        if (at + 3 > words) break;
        const size_t n = buffer[at];
        if (n > words - at - 3) break;
        if (n % 2 != 0)
            EXException::raise("Picking names mismatch, they should be provided as 2-uple, first=name, second=index.");
        std::shared_ptr<EXPickEntry> current;
        const GLuint* names = buffer + at + 3;
        for (size_t i = 0; i < n; i += 2) {
            const uint32_t name = names[i];
            const int32_t index = int32_t(names[i + 1]);
            // The root name restarts the chain at the tree's top whatever its index, so no
            // pickable class can use this value as its pick name.
            if (name == kEXPickRootName) {
                current = tree;
                continue;
            }
            // With a parent that is null or no EXPicking, child stays null, but the entry is still
            // made with its name and index.
            std::shared_ptr<EXPickable> child;
            if (current)
                if (auto* parent = dynamic_cast<EXPicking*>(current->object().get()))
                    child = parent->childObjectWithPickName(name, index);
            auto entry = pickEntryWithName(name, index, std::move(child));
            // Without a current entry the new one hangs in no tree and is lost.
            if (current) current->addChild(entry);
            current = entry;
        }
        at += 3 + n;
    }
    return tree;
}
